/*
 * Checks how a failed upload is sorted into a Fault, which decides between waiting, retrying and
 * blaming the file, and what is then logged. The lowest layer maps a bare SQLSTATE or errno;
 * diagnose() works on a whole TarvoError, using the facts of the client error or the write failure
 * buried in its chain, and adds a short reason. The small builders below make such errors in the
 * shape the uploader meets them. The last tests feed diagnoses to OutageLog, reading its output
 * from the shared g_lines, and step through the Backoff delays.
 */
#include "server/fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_capture.h"
#include "server/ludra_client.h"
#include "pelk/errors.h"

namespace {

using tarvo::Fault;
using tarvo::TarvoError;
namespace err = tarvo::err;
namespace pg = pelk::page_generator;

// One SQLSTATE can mean different things by when it arrives: 57014 during a statement is a passing
// fault, but while connecting it counts as an outage. Both functions are therefore checked on the
// same list.
TEST(Fault, SqlstatesOfStatementsAndConnectionAttempts) {
  struct Case {
    const char* sqlstate;
    Fault statement;
    Fault connect;
  };
  // The first two characters of a code do not settle the fault: 58030 is an outage but 58P01 a
  // configuration fault for a statement, and 42501 and 42P17 part in the same way. A change to a
  // whole class has to keep these exceptions.
  const std::vector<Case> cases = {
      // Connection exceptions, shortages, system errors, operator intervention.
      {"08006", Fault::kOutage, Fault::kOutage},   // connection_failure
      {"08P01", Fault::kOutage, Fault::kOutage},   // protocol_violation
      {"53100", Fault::kOutage, Fault::kOutage},   // disk_full
      {"53200", Fault::kOutage, Fault::kOutage},   // out_of_memory
      {"53300", Fault::kOutage, Fault::kOutage},   // too_many_connections
      {"58030", Fault::kOutage, Fault::kOutage},   // io_error
      {"57P01", Fault::kOutage, Fault::kOutage},   // admin_shutdown
      {"57P02", Fault::kOutage, Fault::kOutage},   // crash_shutdown
      {"57P03", Fault::kOutage, Fault::kOutage},   // cannot_connect_now (starting, stopping, recovery)
      {"25006", Fault::kOutage, Fault::kSetup},    // read_only_sql_transaction: a server in recovery
      // Passing faults of one statement.
      {"57014", Fault::kPassing, Fault::kOutage},  // query_canceled
      {"40001", Fault::kPassing, Fault::kSetup},   // serialization_failure
      {"40P01", Fault::kPassing, Fault::kSetup},   // deadlock_detected
      {"55P03", Fault::kPassing, Fault::kSetup},   // lock_not_available
      // Settings that can never work.
      {"28P01", Fault::kSetup, Fault::kSetup},     // invalid_password
      {"28000", Fault::kSetup, Fault::kSetup},     // invalid_authorization_specification
      {"3D000", Fault::kSetup, Fault::kSetup},     // invalid_catalog_name
      // The server's configuration: the file stays, uploads wait for a fix.
      {"42501", Fault::kConfig, Fault::kSetup},    // insufficient_privilege
      {"42883", Fault::kConfig, Fault::kSetup},    // undefined_function: the attach function missing
      {"58P01", Fault::kConfig, Fault::kOutage},   // undefined_file: the extension's library missing
      {"42804", Fault::kConfig, Fault::kSetup},    // datatype_mismatch: a chunk's columns not the archive's
      // The file's own.
      {"23514", Fault::kFile, Fault::kSetup},      // check_violation: rows outside the partition bound
      {"42P17", Fault::kFile, Fault::kSetup},      // invalid_object_definition: an overlapping partition
      {"22008", Fault::kFile, Fault::kSetup},      // datetime_field_overflow
      {"", Fault::kFile, Fault::kOutage},          // no answer from the server
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvo::statement_fault(c.sqlstate), c.statement) << c.sqlstate;
    EXPECT_EQ(tarvo::connect_fault(c.sqlstate), c.connect) << c.sqlstate;
  }
}

TEST(Fault, ErrorNumbersOfTheLoadersWrites) {
  for (int e : {ENOSPC, EDQUOT, EIO, EROFS, ENOMEM, EMFILE, ENFILE, EAGAIN}) EXPECT_TRUE(tarvo::outage_errno(e)) << e;
  // 0, meaning no error, must not count as an outage, and neither must permission or path errors,
  // which waiting does not cure.
  for (int e : {0, ENOENT, EACCES, EPERM, EEXIST, EINVAL, EFBIG, ENOTDIR}) EXPECT_FALSE(tarvo::outage_errno(e)) << e;
}

// In the facts, the first value is the SQLSTATE, empty if the server sent none, and the second
// tells that the connection is down. Facts left as {} stand for an error raised on the client's
// side.
TarvoError query_error(std::string text, tarvo::ClientFacts facts) {
  return err::QueryExecute{.sql = "SELECT 1", .source = pelk::box(tarvo::ClientError(std::move(text), std::move(facts)))};
}

// Differs from query_error only in the outer error, which is what makes diagnose() judge the same
// facts as a connection attempt. A third fact, set in one case below, marks a missing password.
TarvoError connect_error(std::string text, tarvo::ClientFacts facts) {
  return err::DbConnect{pelk::box(tarvo::ClientError(std::move(text), std::move(facts)))};
}

// The loader's failure as pelk::load reports it: each thread's error rendered
// to a text, the texts combined, the combination rendered once more.
TarvoError loader_error(const pg::Error& thread_error) {
  // Both CombinedErrors hold a single entry, the case in which such an error has a cause, so the
  // thread's failure lies several levels below the error that diagnose() is given.
  pelk::CombinedError threads({pelk::GenericError::rendered(thread_error)});
  const pelk::Error top = pelk::top::DirectLoader{
      pelk::box(pelk::CombinedError({pelk::GenericError::rendered(std::move(threads))}))};
  return err::PelkInsert{pelk::box(top)};
}

pg::Error write_failure(int errnum) {
  return pg::WritePage{.path = "base/5/700", .source = pelk::box(pelk::IoError(errnum))};
}

TEST(Fault, DiagnosisOfUploadErrors) {
  struct Case {
    const char* what;
    TarvoError error;
    Fault fault;
    std::string reason;
  };
  // Used twice below: as a failure of its own and as the source of a FileChanged error.
  const TarvoError full = loader_error(write_failure(ENOSPC));
  // These rows fix which sign wins. A connection that is down outranks the SQLSTATE: 42P17 is an
  // outage with it and the file's fault without. Without a SQLSTATE, the reason of an outage is
  // the first line of the text, so "more" is dropped. An empty SQLSTATE while connecting is an
  // outage only if the connection is marked down; a bad connection string or a missing password is
  // a setup fault. EIO counts as an outage from SyncFile but not from LoadRawTuple, and an outage
  // beneath FileChanged overrides its passing fault.
  const std::vector<Case> cases = {
      {"server shutting down", query_error("FATAL: terminating connection", {"57P01", true}), Fault::kOutage,
       "SQLSTATE 57P01"},
      {"connection lost without a word", query_error("server closed the connection unexpectedly\nmore", {"", true}),
       Fault::kOutage, "server closed the connection unexpectedly"},
      {"an error of the file's that left the connection down",
       query_error("ERROR: boom", {"42P17", true}), Fault::kOutage, "SQLSTATE 42P17"},
      {"overlapping partition", query_error("ERROR: would overlap", {"42P17", false}), Fault::kFile,
       "SQLSTATE 42P17"},
      {"deadlock", query_error("ERROR: deadlock detected", {"40P01", false}), Fault::kPassing, "SQLSTATE 40P01"},
      {"client-side check", query_error("query returned 0 rows", {}), Fault::kFile, ""},
      {"unreachable", connect_error("connection refused\nIs the server running", {"", true}), Fault::kOutage,
       "connection refused"},
      {"starting up", connect_error("FATAL: the database system is starting up", {"57P03", true}), Fault::kOutage,
       "SQLSTATE 57P03"},
      {"unknown database", connect_error("FATAL: database \"x\" does not exist", {"3D000", true}), Fault::kSetup,
       "SQLSTATE 3D000"},
      {"no password", connect_error("fe_sendauth: no password supplied", {"", true, true}), Fault::kSetup,
       "no password"},
      {"connection string", connect_error("missing \"=\" after \"x\"", {}), Fault::kSetup, ""},
      {"full disk", full, Fault::kOutage, "No space left on device"},
      {"read-only file system", loader_error(write_failure(EROFS)), Fault::kOutage, "Read-only file system"},
      {"sync failure", loader_error(pg::SyncFile{.path = "base/5", .source = pelk::box(pelk::IoError(EIO))}),
       Fault::kOutage, "Input/output error"},
      {"missing data directory", loader_error(write_failure(ENOENT)), Fault::kFile, ""},
      {"reading the input is the file's business",
       loader_error(pg::LoadRawTuple{pelk::box(pelk::IoError(EIO))}), Fault::kFile, ""},
      {"stop", err::Cancelled{.what = "ALTER TABLE", .source = nullptr}, Fault::kStopped, "stop"},
      {"changed file", err::FileChanged{.detail = "size 1 -> 2"}, Fault::kPassing, "the file changed"},
      {"changed file during an outage", err::FileChanged{.detail = "size 1 -> 2", .source = pelk::box(full)},
       Fault::kOutage, "No space left on device"},
      {"empty file", err::EmptyCsv{}, Fault::kFile, ""},
      {"description not the archive's", err::ArchiveMismatch{.differences = {"a", "b"}}, Fault::kConfig,
       "the table description differs from metric_archive"},
  };
  for (const Case& c : cases) {
    const tarvo::Diagnosis d = tarvo::diagnose(c.error);
    // Names are compared instead of enum values so that a failure prints readable words.
    EXPECT_EQ(tarvo::fault_name(d.fault), tarvo::fault_name(c.fault)) << c.what;
    EXPECT_EQ(d.reason, c.reason) << c.what;
  }
}

// A configuration fault with several things to fix: one ERROR line each,
// once until uploads resume; a new one later gets its own line.
TEST(OutageLog, OneErrorLinePerThingToFix) {
  using test_support::g_lines;
  // The captured lines are global and outlive a test, so leftovers must go before anything is
  // counted.
  g_lines.clear();
  ASSERT_TRUE(pelk::log::install(&test_support::capture, pelk::log::Level::Debug));
  const auto errors = [] {
    std::size_t n = 0;
    for (const std::string& line : g_lines) n += line.starts_with("ERROR [tarvo] Uploads wait for a configuration fix");
    return n;
  };
  // The dots belong to the test data. Together with the full stop that ends the logged sentence
  // they make the four dots expected below.
  const TarvoError two = err::ArchiveMismatch{.differences = {"column \"a\" ...", "column \"b\" ..."}};
  const TarvoError three = err::ArchiveMismatch{.differences = {"column \"a\" ...", "column \"b\" ...", "column \"c\" ..."}};
  tarvo::OutageLog outage;
  outage.failed(tarvo::diagnose(two), two, std::chrono::seconds(1));
  EXPECT_EQ(errors(), 2u);
  EXPECT_NE(g_lines.front().find("(the table description differs from metric_archive): column \"a\" .... Files stay"),
            std::string::npos) << g_lines.front();
  outage.failed(tarvo::diagnose(two), two, std::chrono::seconds(2));
  EXPECT_EQ(errors(), 2u);
  // Only column "c" is new, so the count rises by one, from 2 to 3.
  outage.failed(tarvo::diagnose(three), three, std::chrono::seconds(4));
  EXPECT_EQ(errors(), 3u);
  // Resuming forgets what was already reported, so both differences are logged again: 3 + 2 = 5.
  outage.resumed();
  outage.failed(tarvo::diagnose(two), two, std::chrono::seconds(1));
  EXPECT_EQ(errors(), 5u);
  // Takes the capture out again so that later tests in the same process do not log into it.
  pelk::log::uninstall_for_tests();
}

TEST(Backoff, DoublesFromOneSecondToAMinuteAndStartsOverAfterAReset) {
  tarvo::Backoff backoff;
  std::vector<long> waits;
  // The seventh wait would double 32 to 64 and is cut to 60, where the rest stay.
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.next().count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 1);
}

}  // namespace
