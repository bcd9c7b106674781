#pragma once
// TarvoError: the one error kind of the startup code and the upload driver.
// Pelk errors, system errors and library errors appear only as causes.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "pelk/error.h"

namespace tarvo {

using pelk::Cause;
using pelk::FieldWriter;

// The longest instance id a file may carry: it is the partition key of
// every chunk, an indexed column of the ledger, and shown in log lines.
inline constexpr std::size_t kMaxInstanceIdBytes = 1024;

namespace err {
#define TARVO_VARIANT(Name) static constexpr std::string_view kName = #Name
#define TARVO_CAUSED(Name)                                      \
  struct Name {                                                 \
    TARVO_VARIANT(Name);                                        \
    Cause source;                                               \
    std::string message() const;                                \
    void fields(FieldWriter& w) const { w("source", source); }  \
  }
// A variant with one text field and a cause.
#define TARVO_CAUSED_TEXT(Name, field)                          \
  struct Name {                                                 \
    TARVO_VARIANT(Name);                                        \
    std::string field;                                          \
    Cause source;                                               \
    std::string message() const;                                \
    void fields(FieldWriter& w) const {                         \
      w(#field, field);                                         \
      w("source", source);                                      \
    }                                                           \
  }
#define TARVO_PLAIN(Name)       \
  struct Name {                 \
    TARVO_VARIANT(Name);        \
    std::string message() const; \
  }

TARVO_CAUSED(LogInit);
TARVO_CAUSED(DbConnect);
struct QueryExecute {
  TARVO_VARIANT(QueryExecute);
  std::string sql;
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("sql", sql);
    w("source", source);
  }
};
struct RowValue {
  TARVO_VARIANT(RowValue);
  std::uint64_t column = 0;
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("column", column);
    w("source", source);
  }
};
TARVO_CAUSED(CsvRead);
struct ExamineDirectory {
  TARVO_VARIANT(ExamineDirectory);
  std::string path;
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("path", path);
    w("source", source);
  }
};
TARVO_CAUSED(ReadPelk);
TARVO_PLAIN(PelkConfigNotSpecified);
TARVO_CAUSED(ReadConfig);
TARVO_CAUSED(InvalidConfig);
TARVO_CAUSED(CreateSwapDirectory);
TARVO_CAUSED(SwapFile);
TARVO_CAUSED(PelkInsert);
TARVO_CAUSED(DataDirectoryNotFound);
TARVO_CAUSED(ParseOid);
TARVO_PLAIN(InvalidRelationFilepath);
TARVO_PLAIN(EmptyCsv);
TARVO_CAUSED(UnreadableCsv);
TARVO_PLAIN(MissingInstanceId);
TARVO_CAUSED(FileAge);
TARVO_CAUSED(ModificationTime);
TARVO_CAUSED(FileMetadata);
TARVO_CAUSED(WatchInit);
TARVO_CAUSED(WatchAdd);
TARVO_CAUSED(WatchRead);
// The stop signals (SIGTERM, SIGINT) cannot be routed to the watch loop.
TARVO_CAUSED(SignalSetup);
// A chunk whose TOAST relation cannot be used for a direct load (its file
// number differs from its OID, or the server gave no usable answer).
struct ToastRelation {
  TARVO_VARIANT(ToastRelation);
  std::string detail;
  std::string message() const;
  void fields(FieldWriter& w) const { w("detail", detail); }
};
// The lock file inside the CSV directory cannot be opened, locked or written.
TARVO_CAUSED_TEXT(DirectoryLock, path);
// The metrics endpoint cannot listen on `metrics_listen` (`address` as
// written): a host that does not resolve, a port in use, ...
TARVO_CAUSED_TEXT(MetricsListen, address);
// Another process holds the CSV directory's lock (pid 0: it wrote no id).
struct DirectoryInUse {
  TARVO_VARIANT(DirectoryInUse);
  std::string path;
  std::int64_t pid = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("path", path);
    w("pid", pid);
  }
};
// A directory Tarvo keeps files in (`path`) exists but is not Tarvo's own:
// not a directory, a link, owned by another user, or writable by others.
struct UnsafeDirectory {
  TARVO_VARIANT(UnsafeDirectory);
  std::string path;
  std::string reason;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("path", path);
    w("reason", reason);
  }
};
// A wait on the server (a statement, or the connection attempt when `what`
// says so) ended by a stop signal. The server's own error, when it answered
// the cancel request, is the cause. Not a fault of the file in hand: the file
// stays for the next start.
TARVO_CAUSED_TEXT(Cancelled, what);
// A CSV value that cannot be sent to the server (a NUL byte).
struct UnsendableValue {
  TARVO_VARIANT(UnsendableValue);
  std::string what;
  std::string message() const;
  void fields(FieldWriter& w) const { w("what", what); }
};
// The file changed while it was uploaded (written in place, or grown while
// it was read). `source`: the failure the change explains, if any.
struct FileChanged {
  TARVO_VARIANT(FileChanged);
  std::string detail;
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("detail", detail);
    w("source", source);
  }
};
// The loader read another number of records than the validation.
struct RecordCountMismatch {
  TARVO_VARIANT(RecordCountMismatch);
  std::uint64_t validated = 0;
  std::uint64_t loaded = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("validated", validated);
    w("loaded", loaded);
  }
};

// The file's records hold more than one instance id; a chunk holds the rows
// of one instance (its partition bound names it).
struct ManyInstances {
  TARVO_VARIANT(ManyInstances);
  std::string first;  // the first record's instance id
  std::string message() const;
  void fields(FieldWriter& w) const { w("first", first); }
};
// The first record's instance id is longer than an instance id may be.
struct InstanceIdTooLong {
  TARVO_VARIANT(InstanceIdTooLong);
  std::uint64_t bytes = 0;
  std::string message() const;
  void fields(FieldWriter& w) const { w("bytes", bytes); }
};
// Rows dated further ahead of the server's clock than `future_tolerance`.
struct RowsInFuture {
  TARVO_VARIANT(RowsInFuture);
  std::string latest;  // the latest metric_dt of the file
  std::string limit;   // the server's time plus the tolerance
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("latest", latest);
    w("limit", limit);
  }
};
// The file's instance is not one this node takes (the `instances` range of
// the configuration): its files belong on another node.
struct ForeignInstance {
  TARVO_VARIANT(ForeignInstance);
  std::string instance;
  std::string range;  // the node's range, described
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("instance", instance);
    w("range", range);
  }
};
// The loader's own facts of the rows it wrote differ from the validation's,
// on which the chunk's constraint rests (the readers split the records
// differently).
struct LoadedOtherRows {
  TARVO_VARIANT(LoadedOtherRows);
  std::string detail;
  std::string message() const;
  void fields(FieldWriter& w) const { w("detail", detail); }
};

// A period's partitions cannot be merged as they are: the merged table would
// not hold the same rows. Nothing was changed.
struct Unmergeable {
  TARVO_VARIANT(Unmergeable);
  std::string detail;
  std::string message() const;
  void fields(FieldWriter& w) const { w("detail", detail); }
};

// The configured data directory is not the one of the server of this
// connection (checked at every connection, before anything is written).
struct WrongDataDirectory {
  TARVO_VARIANT(WrongDataDirectory);
  std::string detail;
  Cause source;  // the operating system's error, when there is one
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("detail", detail);
    w("source", source);
  }
};
// The server sees other block counts in a loaded chunk than the loader wrote:
// the pages went where the server does not read them.
struct UnseenBlocks {
  TARVO_VARIANT(UnseenBlocks);
  std::string detail;
  std::string message() const;
  void fields(FieldWriter& w) const { w("detail", detail); }
};

// A lock that compaction or retention tried for, in short tries, for
// `seconds` without getting it (readers hold the table); the step is tried
// again later. Nothing was changed.
struct LockWait {
  TARVO_VARIANT(LockWait);
  std::string what;
  std::uint64_t seconds = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("what", what);
    w("seconds", seconds);
  }
};

// The table description differs from metric_archive otherwise than by
// nullable columns new at its end: nothing is uploaded until they match.
struct ArchiveMismatch {
  TARVO_VARIANT(ArchiveMismatch);
  std::vector<std::string> differences;  // one each, with what reconciles it
  std::string message() const;
  void fields(FieldWriter& w) const { w("differences", differences); }
};

// Under the instance's lock, just before an ATTACH or a merge's swap, the
// state the step was planned on turned out to have changed: the content of a
// file was attached meanwhile (`chunk` holds it), or a partition was attached
// inside a merge's range. Nothing was changed; the step is planned again.
struct ChangedMeanwhile {
  TARVO_VARIANT(ChangedMeanwhile);
  std::string detail;
  std::string chunk;  // the chunk that holds the content now, when that is what changed
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("detail", detail);
    w("chunk", chunk);
  }
};

#undef TARVO_CAUSED
#undef TARVO_CAUSED_TEXT
#undef TARVO_PLAIN
#undef TARVO_VARIANT
}  // namespace err

class TarvoError final
    : public pelk::ErrorKind<err::LogInit, err::DbConnect, err::QueryExecute, err::RowValue, err::CsvRead,
                             err::ExamineDirectory, err::ReadPelk, err::PelkConfigNotSpecified, err::ReadConfig,
                             err::InvalidConfig, err::CreateSwapDirectory, err::SwapFile, err::PelkInsert,
                             err::DataDirectoryNotFound, err::ParseOid, err::InvalidRelationFilepath,
                             err::EmptyCsv, err::UnreadableCsv, err::MissingInstanceId, err::FileAge,
                             err::ModificationTime, err::FileMetadata, err::WatchInit, err::WatchAdd,
                             err::WatchRead, err::ToastRelation, err::UnsendableValue,
                             err::SignalSetup, err::FileChanged, err::RecordCountMismatch, err::DirectoryLock,
                             err::DirectoryInUse, err::UnsafeDirectory, err::Cancelled, err::ManyInstances,
                             err::InstanceIdTooLong, err::RowsInFuture, err::ForeignInstance,
                             err::LoadedOtherRows, err::Unmergeable, err::MetricsListen, err::WrongDataDirectory, err::UnseenBlocks,
                             err::LockWait, err::ArchiveMismatch, err::ChangedMeanwhile> {
  using ErrorKind::ErrorKind;
};

// Renders an error with its chain of causes (message, "\nCaused by:\n",
// one "  -> " line per cause).
using pelk::error_report;

// The error of the failed result `r`, moved out and passed on as the
// caller's own: `if (!row) return fail(row);`.
template <class T>
[[nodiscard]] std::unexpected<TarvoError> fail(std::expected<T, TarvoError>& r) {
  return std::unexpected(std::move(r.error()));
}

// An operating-system error number (errno) as the cause of a TarvoError.
[[nodiscard]] inline Cause io_cause(int errnum) { return pelk::box(pelk::IoError(errnum)); }

// The quoted, escaped form of a path or text, as used in log lines.
[[nodiscard]] inline std::string quoted(std::string_view text) { return pelk::debug_quote(text); }

}  // namespace tarvo
