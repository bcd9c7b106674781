/*
 * Sorts errors into kinds of fault and reports how long uploads stay paused because of them.
 * diagnose looks at the error's own type first, then searches its cause chain for a loader write
 * error or a ClientError, whose SQLSTATE selects the fault. The resulting Diagnosis carries a
 * reason and, for configuration faults, the fixes. OutageLog::failed takes it with the wait before
 * the next attempt, and remembers reasons and fixes so that repeats go to the debug log;
 * OutageLog::resumed ends the pause and clears that memory.
 */
#include "server/fault.h"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "server/ludra_client.h"
#include "base/notify.h"
#include "pelk/errors.h"
#include "pelk/log.h"

namespace tarvo {
namespace {

using pelk::ErrorBase;

// The first two characters of an SQLSTATE are its class. An empty code yields an empty prefix and
// matches no class.
bool in_class(std::string_view sqlstate, std::string_view cls) { return sqlstate.substr(0, 2) == cls; }

// The first ClientError of the chain.
const ClientError* client_error(const ErrorBase* e) {
  for (; e != nullptr; e = e->cause()) {
    if (const auto* c = dynamic_cast<const ClientError*>(e)) return c;
  }
  return nullptr;
}

// The error number of a failed write of the loader (a segment file, its
// sync, a thread of the load): an IoError under WritePage, CreateFile,
// SyncFile or SpawnThread, looked for also behind the texts the loader
// renders from its threads' errors. Reading the input is the file's own
// business and is not looked into.
std::optional<int> write_errno(const ErrorBase* e, bool in_write) {
  for (; e != nullptr; e = e->cause()) {
    namespace pg = pelk::page_generator;
    if (const auto* p = dynamic_cast<const pg::Error*>(e)) {
      // Assigned anew at each page-generator error, so the innermost one decides: an IoError
      // counts under WritePage, but not if another kind of page-generator error lies between them.
      in_write = p->is<pg::WritePage>() || p->is<pg::CreateFile>() || p->is<pg::SyncFile>() || p->is<pg::SpawnThread>();
    } else if (const auto* io = dynamic_cast<const pelk::IoError*>(e)) {
      if (in_write) return io->errnum();
    } else if (const auto* text = dynamic_cast<const pelk::GenericError*>(e)) {
      // The search moves to the error the text was rendered from and does not come back to this
      // chain.
      return write_errno(text->origin(), in_write);
    } else if (const auto* combined = dynamic_cast<const pelk::CombinedError*>(e)) {
      // Each entry starts with the same in_write, and the first write error found wins. Entries
      // without one are passed over, so a write failure behind another thread's error is still
      // found.
      for (const pelk::GenericError& entry : combined->errors()) {
        if (auto found = write_errno(&entry, in_write)) return found;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// What to put right for a configuration fault the server reports.
std::string config_fix(std::string_view code) {
  // Covers the four codes that statement_fault calls kConfig. A code added there without a text
  // here would be reported with an empty fix.
  if (code == sqlstate::kUndefinedFunction) {
    return "a function of the server extension is missing in this database: install ludra_pelk and run "
           "sql/ludra_attach_pelk_data.sql in the archive's database";
  }
  if (code == sqlstate::kUndefinedFile) return "a file of the server extension ludra_pelk is missing: install it on the server";
  if (code == sqlstate::kInsufficientPrivilege) {
    return "Tarvo's role lacks a privilege: grant what docs/operations.md lists for it";
  }
  if (code == sqlstate::kDatatypeMismatch) {
    return "the chunk's columns are not metric_archive's (the archive changed since the pass began): the next "
           "pass names each difference";
  }
  return "";
}

// Without a line break find returns npos, and substr then keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

Diagnosis server_diagnosis(const ClientError* client, bool connecting) {
  if (client == nullptr) return {connecting ? Fault::kSetup : Fault::kFile, ""};
  const std::string& state = client->sqlstate();
  // Asked before the SQLSTATE is looked at, so a connection wanting a password is a setup fault
  // whatever code came with it.
  if (connecting && client->needs_password()) return {Fault::kSetup, "no password"};
  if (!state.empty()) {
    Fault fault = connecting ? connect_fault(state) : statement_fault(state);
    // A code that would blame the file is not believed when the connection broke as well: the
    // fault becomes an outage, though the reason still shows the code.
    if (fault == Fault::kFile && client->connection_bad()) fault = Fault::kOutage;
    if (fault != Fault::kConfig) return {fault, "SQLSTATE " + state};
    return {fault, "SQLSTATE " + state, {config_fix(state)}};
  }
  // Without an SQLSTATE the server reported nothing, so the state of the connection decides.
  if (client->connection_bad()) return {Fault::kOutage, first_line(client->message())};
  return {connecting ? Fault::kSetup : Fault::kFile, ""};
}

}  // namespace

std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::kFile: return "file";
    case Fault::kPassing: return "passing";
    case Fault::kOutage: return "outage";
    case Fault::kConfig: return "configuration";
    case Fault::kSetup: return "setup";
    case Fault::kStopped: return "stopped";
  }
  return "unknown";
}

// The order matters because single codes sit inside broader classes. Query canceled (57014)
// belongs to operator intervention and undefined file (58P01) to system error, so both must be
// tested before the outage classes would claim them. Codes matched nowhere are blamed on the file.
Fault statement_fault(std::string_view code) {
  using namespace sqlstate;
  if (in_class(code, kClassTransactionRollback) || code == kQueryCanceled || code == kLockNotAvailable) {
    return Fault::kPassing;
  }
  if (code == kUndefinedFunction || code == kInsufficientPrivilege || code == kUndefinedFile ||
      code == kDatatypeMismatch) {
    return Fault::kConfig;
  }
  if (in_class(code, kClassConnectionException) || in_class(code, kClassInsufficientResources) ||
      in_class(code, kClassOperatorIntervention) || in_class(code, kClassSystemError) ||
      code == kReadOnlySqlTransaction) {
    return Fault::kOutage;
  }
  if (in_class(code, kClassInvalidAuthorization) || code == kInvalidCatalogName) return Fault::kSetup;
  return Fault::kFile;
}

// While connecting there is no file to blame: a code outside the outage classes is a setup fault.
// A server still starting up (57P03) is an outage, a wrong password (28P01) is setup.
Fault connect_fault(std::string_view code) {
  using namespace sqlstate;
  if (code.empty()) return Fault::kOutage;
  for (std::string_view cls :
       {kClassConnectionException, kClassInsufficientResources, kClassOperatorIntervention, kClassSystemError}) {
    if (in_class(code, cls)) return Fault::kOutage;
  }
  return Fault::kSetup;
}

bool outage_errno(int errnum) {
  // EAGAIN is what a failed thread start reports, and write_errno looks under SpawnThread too.
  constexpr std::array kOutages = {ENOSPC, EDQUOT, EIO, EROFS, ENOMEM, EMFILE, ENFILE, EAGAIN};
  for (int e : kOutages) {
    if (e == errnum) return true;
  }
  return false;
}

// Narrower than outage_errno because it judges opening an input file: EIO there may concern that
// one file, while exhausted descriptors or memory would hit the next file too.
bool shortage_errno(int errnum) { return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM; }

Diagnosis diagnose(const TarvoError& error) {
  if (error.is<err::Cancelled>()) return {Fault::kStopped, "stop"};
  if (const auto* changed = error.get_if<err::FileChanged>()) {
    // A change explains a failure of the file, not an outage beside it.
    if (const auto* cause = dynamic_cast<const TarvoError*>(changed->source.get())) {
      Diagnosis inner = diagnose(*cause);
      // An outage, configuration, setup or stop fault inside is passed on unchanged. A file fault
      // inside, such as a malformed row, becomes passing, since the content it was found in has
      // changed.
      if (inner.fault != Fault::kFile && inner.fault != Fault::kPassing) return inner;
    }
    return {Fault::kPassing, "the file changed"};
  }
  if (error.is<err::ChangedMeanwhile>()) return {Fault::kPassing, "changed meanwhile"};
  if (error.is<err::WrongDataDirectory>()) {
    return {Fault::kConfig, "the data directory is not the server's",
            {"set ludra_data (or LUDRA_DATA, PGDATA) to the data directory of the server Tarvo connects to, on "
             "this machine, and run Tarvo as the server's OS user"}};
  }
  if (error.is<err::UnseenBlocks>()) {
    return {Fault::kConfig, "the server does not see the pages written",
            {"ludra_data is not where the connected server keeps its files: set it to the server's data directory"}};
  }
  if (const auto* mismatch = error.get_if<err::ArchiveMismatch>()) {
    return {Fault::kConfig, "the table description differs from metric_archive", mismatch->differences};
  }
  // The flag changes how the same code is read: insufficient privilege is a setup fault while
  // connecting and a configuration fault in a statement.
  if (error.is<err::DbConnect>()) return server_diagnosis(client_error(error.cause()), true);
  if (error.is<err::CsvRead>()) {
    // Opening the file failed for want of descriptors or memory: the process's.
    const auto* io = dynamic_cast<const pelk::IoError*>(error.cause());
    if (io != nullptr && shortage_errno(io->errnum())) return {Fault::kOutage, io->message()};
    return {Fault::kFile, ""};
  }
  if (error.is<err::PelkInsert>()) {
    // The search starts outside any write, so an IoError from reading the input gives no number
    // and the fault stays with the file.
    const std::optional<int> errnum = write_errno(error.cause(), false);
    if (errnum && outage_errno(*errnum)) return {Fault::kOutage, pelk::IoError(*errnum).message()};
    return {Fault::kFile, ""};
  }
  // Errors of the remaining kinds end here; with no ClientError among their causes they count as
  // file faults.
  return server_diagnosis(client_error(error.cause()), false);
}

bool missing_function(const TarvoError& error) { return has_sqlstate(error, sqlstate::kUndefinedFunction); }

bool has_sqlstate(const TarvoError& error, std::string_view sqlstate) {
  // Looks at the first ClientError in the chain; one further down is not compared.
  const ClientError* client = client_error(error.cause());
  return client != nullptr && client->sqlstate() == sqlstate;
}

// Returns the wait held so far and doubles it for the next call, up to the cap. If 5 s were held
// and the cap were 60 s, calls would give 5, 10, 20, 40, 60, 60.
std::chrono::seconds Backoff::next() {
  const std::chrono::seconds wait = next_;
  next_ = std::min(next_ * 2, kLongest);
  return wait;
}

void OutageLog::failed(const Diagnosis& diagnosis, const TarvoError& error, std::chrono::seconds retry_in) {
  // An empty reason_ means no pause is running. A change of reason within a pause restarts neither
  // the clock nor the count, so resumed reports the whole stretch.
  if (!reason_) {
    since_ = std::chrono::steady_clock::now();
    attempts_ = 0;
  }
  ++attempts_;
  if (diagnosis.fault == Fault::kConfig) {
    // The error follows its fix, unless it only lists what the fixes say
    // (several of them, or the description's differences).
    const bool one = diagnosis.fixes.size() <= 1 && !error.is<err::ArchiveMismatch>();
    bool named = false;
    // An empty fix list is replaced by one empty text, so that the reason is still logged once.
    for (const std::string& fix : diagnosis.fixes.empty() ? std::vector<std::string>{""} : diagnosis.fixes) {
      // The set remembers pairs of reason and fix for the length of the pause. If a later attempt
      // brings one new difference beside two known ones, only the new one is logged as an error.
      if (!config_logged_.insert(diagnosis.reason + '\n' + fix).second) continue;
      named = true;
      pelk::log::logf(pelk::log::Level::Error, "tarvo",
                      "Uploads wait for a configuration fix ({}): {}. Files stay in the CSV directory; the next "
                      "attempt in {} s, then after waits doubling up to {} s{}",
                      diagnosis.reason, fix, retry_in.count(), Backoff::kLongest.count(),
                      one ? ": " + error_report(error) : std::string());
    }
    if (!named) {
      pelk::log::logf(pelk::log::Level::Debug, "tarvo", "Uploads still wait for a configuration fix ({}); the next "
                      "attempt in {} s", diagnosis.reason, retry_in.count());
    }
    // Set even when nothing new was named, so a following outage with another reason is seen as a
    // change and logged as a warning.
    reason_ = diagnosis.reason;
  } else if (reason_ != diagnosis.reason) {
    pelk::log::logf(pelk::log::Level::Warn, "tarvo",
                    "Uploads paused ({}): files stay in the CSV directory; the next attempt in {} s, then after "
                    "waits doubling up to {} s: {}",
                    diagnosis.reason, retry_in.count(), Backoff::kLongest.count(), error_report(error));
    reason_ = diagnosis.reason;
  } else {
    pelk::log::logf(pelk::log::Level::Debug, "tarvo", "Uploads still paused ({}); the next attempt in {} s",
                    diagnosis.reason, retry_in.count());
  }
  // Sent on each failure, including those logged at debug level, so the shown wait stays current.
  notify::connection_state(fmt::format("uploads paused ({}), next attempt in {} s", diagnosis.reason, retry_in.count()));
}

void OutageLog::resumed() {
  // Without a pause this does nothing, so it may be called after any success.
  if (!reason_) return;
  const auto paused = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_);
  pelk::log::logf(pelk::log::Level::Info, "tarvo", "Uploads resume after {} s and {} failed attempts ({})",
                  paused.count(), attempts_, *reason_);
  reason_.reset();
  // Forgetting the logged fixes lets the next pause name them again.
  config_logged_.clear();
}

}  // namespace tarvo
