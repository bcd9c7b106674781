#pragma once
// Whose fault a failure is, and so what becomes of the file and the pass.
// The SQLSTATEs Tarvo tests for are named here (namespace sqlstate); the
// classification below is the one place that reads error numbers. Other code
// tests a server error only by those names (has_sqlstate), never by a code
// written out.
//
//   kFile     the file's own (invalid, empty, unreadable, two instance ids,
//             rows that overlap another file's partition): the file goes to
//             "tarvo_error"
//   kPassing  a passing fault of this one upload (the file changed while it
//             was uploaded; a deadlock or serialization failure, class 40; a
//             statement cancelled by the server or an operator, 57014; a
//             lock timeout, 55P03): the file stays for a later pass, the pass
//             goes on
//   kOutage   the server or the data directory cannot take uploads now: the
//             connection is lost or refused (class 08, no answer at all, the
//             connection found down after a failure), the server shuts down,
//             restarts or is in recovery (57P01..57P03, 57P05, 25006), too
//             many connections or another shortage (class 53), a system or
//             I/O error of the server (class 58); the loader's writes fail
//             for want of room or with a device error (ENOSPC, EDQUOT, EIO,
//             EROFS) or the process lacks memory, descriptors or threads
//             (ENOMEM, EMFILE, ENFILE, EAGAIN): the file stays, the pass ends,
//             and passes resume after a back-off
//   kConfig   the server's or Tarvo's configuration, not the file: a function
//             or a file of the server extension missing (42883, 58P01), a
//             privilege the role lacks (42501), a data directory that is not
//             the connected server's, a loaded chunk whose pages the server
//             does not see, a table description that differs from
//             metric_archive (ArchiveMismatch, or a chunk whose columns the
//             server finds other than the archive's, 42804): the file stays
//             (its chunk, if any, is dropped), the pass ends, one ERROR line
//             per distinct cause says what to fix, and passes resume after
//             the outage's back-off
//   kSetup    settings that can never work: the server refuses the login
//             (class 28, 3D000, or any other refusal of the connection
//             attempt that is not an outage), or the connection string does
//             not parse: the file stays and the program ends
//   kStopped  a stop signal cut a wait on the server short: the file stays
//             for the next start
//
// Server errors of a statement that none of these lists name are the file's
// (a constraint of the partition bound, 23514; an overlap, 42P17; ...), as are
// loader failures with other error numbers.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo {

// The server's error codes Tarvo tests for, by their names in the server's
// table of error codes; a class is a code's first two characters.
namespace sqlstate {
inline constexpr std::string_view kInvalidParameterValue = "22023";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kReadOnlySqlTransaction = "25006";
inline constexpr std::string_view kInvalidCatalogName = "3D000";
inline constexpr std::string_view kInsufficientPrivilege = "42501";
inline constexpr std::string_view kDatatypeMismatch = "42804";
inline constexpr std::string_view kUndefinedFunction = "42883";
inline constexpr std::string_view kInvalidObjectDefinition = "42P17";
inline constexpr std::string_view kLockNotAvailable = "55P03";
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kUndefinedFile = "58P01";

inline constexpr std::string_view kClassConnectionException = "08";
inline constexpr std::string_view kClassInvalidAuthorization = "28";
inline constexpr std::string_view kClassTransactionRollback = "40";
inline constexpr std::string_view kClassInsufficientResources = "53";
inline constexpr std::string_view kClassOperatorIntervention = "57";
inline constexpr std::string_view kClassSystemError = "58";
}  // namespace sqlstate

enum class Fault { kFile, kPassing, kOutage, kConfig, kSetup, kStopped };

[[nodiscard]] std::string_view fault_name(Fault fault);

// The fault a statement's SQLSTATE stands for (kFile for the rest).
[[nodiscard]] Fault statement_fault(std::string_view sqlstate);
// The fault of a refused connection attempt with this SQLSTATE (empty: the
// server did not answer).
[[nodiscard]] Fault connect_fault(std::string_view sqlstate);
// Whether an error number of the loader's writes (or of its threads) is an
// outage of the data directory or of the process, not the file's fault.
[[nodiscard]] bool outage_errno(int errnum);
// Whether an error number says the process is short of descriptors or
// memory (EMFILE, ENFILE, ENOMEM): opening an input file that fails so is
// an outage of the process, not the file's fault.
[[nodiscard]] bool shortage_errno(int errnum);

// A failure's fault, and for faults that are not the file's a short reason
// that stays the same while the fault does ("SQLSTATE 57P01", "No space left
// on device", or libpq's first line when the server did not answer).
struct Diagnosis {
  Fault fault = Fault::kFile;
  std::string reason;
  // kConfig: what the operator has to put right, one ERROR line each.
  std::vector<std::string> fixes;
};
[[nodiscard]] Diagnosis diagnose(const TarvoError& error);
// Whether a statement failed because the server has no such function
// (SQLSTATE 42883): an older server side than this program expects.
[[nodiscard]] bool missing_function(const TarvoError& error);
// Whether the server failed a statement of the chain with this SQLSTATE.
[[nodiscard]] bool has_sqlstate(const TarvoError& error, std::string_view sqlstate);

// The wait before the next attempt after an outage: 1 s, doubling to 60 s.
class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{60};

  // The wait before the next attempt; each call doubles the following one.
  [[nodiscard]] std::chrono::seconds next();
  void reset() { next_ = kFirst; }

 private:
  std::chrono::seconds next_ = kFirst;
};

// Logs the changes of an outage: one WARN line when uploads stop or the
// reason changes (an ERROR line saying what to fix for a configuration
// fault, once per distinct cause until uploads resume), DEBUG for each
// further attempt, one INFO line when uploads resume; mirrors the state into
// the service manager's STATUS line.
class OutageLog {
 public:
  void failed(const Diagnosis& diagnosis, const TarvoError& error, std::chrono::seconds retry_in);
  void resumed();
  [[nodiscard]] bool active() const { return reason_.has_value(); }

 private:
  std::optional<std::string> reason_;
  std::set<std::string> config_logged_;  // configuration faults already named
  std::chrono::steady_clock::time_point since_{};
  unsigned attempts_ = 0;
};

}  // namespace tarvo
