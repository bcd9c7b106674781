#pragma once
// What becomes of one file of a pass. The file is opened once; the
// validation, the instance id and the load all read that open file.
//
//   cannot be opened, fails validation, fails its upload  -> "tarvo_error"
//   uploaded, or its content is already attached          -> "tarvo_swap"
//   written to while it was read or uploaded              -> stays for a later pass
//   a fault that is not the file's own (fault.h)          -> stays for a later pass
//
// The file is opened through the CSV directory room (directory/csv_directory.h):
// never through a link, never blocking; anything but a regular file is
// skipped with the usual warning. Before a file is moved, its name is
// compared with the file read, and after the move the moved file is: a name
// that holds another file now (the producer replaced it) is left alone, so
// the new file is uploaded by the next pass; a file written in place after its
// rows were attached goes to "tarvo_error". Every outcome is recorded in the
// upload ledger (ledger.h).
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <span>
#include <string>

#include "base/error.h"
#include "directory/csv_directory.h"
#include "server/ludra_client.h"
#include "pelk/input_file.h"
#include "pelk/types.h"
#include "base/settings.h"

namespace tarvo {

// Files that were dealt with but could not be moved (a CSV directory Tarvo
// may not write to). A later pass does not read or load such a file again:
// as long as its path names the same unchanged file, it only tries the move
// once more, logging at DEBUG; a file that changed or was replaced is handled
// anew. The failure itself is logged once, by the first attempt.
// Main thread only; lives as long as the daemon.
class PendingMoves {
 public:
  // Remembers that `name` (the file `file`) should have gone to `target`.
  void add(const directory::CsvDirectory& dir, const std::string& name, const pelk::FileIdentity& file,
           directory::Target target);
  // When `name` is pending and still names the same unchanged file: tries the
  // move again and returns true (the file is dealt with for this pass).
  // False otherwise; a name that holds another file now is forgotten.
  [[nodiscard]] bool retry(directory::CsvDirectory& dir, const std::string& name);
  // Forgets the files that are gone.
  void prune(const directory::CsvDirectory& dir);
  [[nodiscard]] std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    pelk::FileIdentity file;
    directory::Target target;
  };
  std::map<std::string, Pending> pending_;
};

// Files whose uploads failed for a passing reason (fault.h: a statement
// timeout, a lock timeout, a deadlock, a cancelled statement): the same
// unchanged file is tried again by the next pass, then after waits doubling
// from kFirst up to kLongest, so a fault that repeats does not load and
// WAL-log the whole chunk at every pass. A file that changed starts afresh.
// One WARN line each time the wait changes. Main thread only; lives as long
// as the daemon.
class Deferrals {
 public:
  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kLongest{3600};

  // The attempt an upload of `name`, the file `now`, is (1 unless earlier
  // ones of this same file failed for a passing reason), or nullopt while
  // the file waits out its back-off.
  [[nodiscard]] std::optional<unsigned> attempt(const std::string& name, const pelk::FileIdentity& now) const;
  // Attempt `attempt` of `name` (the file `file`) failed for a passing reason.
  void failed(const std::string& name, const pelk::FileIdentity& file, unsigned attempt);
  void forget(const std::string& name) { entries_.erase(name); }

 private:
  struct Entry {
    pelk::FileIdentity file;
    unsigned attempts = 0;
    std::chrono::seconds wait{0};
    std::chrono::steady_clock::time_point next{};
  };
  std::map<std::string, Entry> entries_;
};

struct Handled;

// The uploads of one pass, on the pass's connection. Every file is opened
// when the pass comes to it (add), each on its own, and validated: by a
// cheap look (csv::scan) when the loader reads it as the validation would,
// the records' checks then running in its load (upload.h: InLoadValidation);
// by the validation pass otherwise. A file that is not already attached
// waits for its chunk; upload_waiting
// (called by add once most_waiting() files wait, and by the pass at its end)
// uploads the waiting files and moves them:
//
//   files of one instance, each with its time range (validated_range) and
//   at most `group_rows` rows, whose ranges do not overlap, sorted by time
//   and cut wherever a file would take the group past `group_rows` rows
//     -> one upload group: one load into one chunk, attached once, every
//        file with its own ledger row (upload.h: upload_planned)
//   any other file                                      -> a chunk of its own
//
// A group whose load finds files invalid is uploaded again without them
// (they go to "tarvo_error", each with its problems logged). A group that
// fails for another reason of its files is uploaded again file by file, so
// that only a faulty file goes to "tarvo_error"; a group that fails
// for another reason (fault.h) leaves all its files where they are. A file
// whose content an earlier upload of the pass attached is a duplicate. A
// name is handled once per pass (the scan lists named files again).
//
// Every problem of a file itself is logged (and recorded in the ledger when
// the server can be reached). add and upload_waiting fail only when the pass
// should end here: the server or the data directory cannot take uploads
// now, or the settings can never work (fault.h: kOutage, kSetup); the files
// not yet uploaded then stay in the CSV directory. After a stop
// (stop_requested()) upload_waiting leaves them too.
//
// A burst of small files of many instances (lanes_fit) is uploaded on
// `upload_connections` connections at once, the groups of one instance on
// one connection in their order; the files are moved afterwards, in the
// order of the groups, by the calling thread. Called on the main thread only.

class PassUploads {
 public:
  // Files waiting at most: they hold open descriptors, and their latency grows.
  static constexpr std::size_t kMostWaiting = 256;
  // Descriptors kept for all else (connections, a load's relation files,
  // the log-ahead, the endpoint) when the waiting files are bounded by the
  // process's descriptor limit.
  static constexpr std::size_t kReservedDescriptors = 64;
  // kMostWaiting, or fewer under a low descriptor limit: half of what the
  // limit leaves above kReservedDescriptors (at least 1). Fixed for the
  // process, whatever the backlog.
  [[nodiscard]] static std::size_t most_waiting();

  PassUploads(std::span<const pelk::FieldDescription> fields, LudraClient& client, const UploadSettings& settings,
              directory::CsvDirectory& dir, PendingMoves& pending, Deferrals& deferrals);
  PassUploads(const PassUploads&) = delete;
  PassUploads& operator=(const PassUploads&) = delete;
  ~PassUploads();

  [[nodiscard]] std::expected<void, TarvoError> add(const std::string& name);
  [[nodiscard]] std::expected<void, TarvoError> upload_waiting();

 private:
  // A connection for uploads: the pass's own, or one of extra_lanes_. The
  // lanes share the settings, which no upload changes (each chunk's target
  // is a value of its own).
  struct Lane {
    LudraClient& client;
    const UploadSettings& settings;
  };
  // Lanes take part once this many groups wait.
  static constexpr std::size_t kFewestGroupsForLanes = 4;

  // Uploads `group` on `lane` and decides the outcome of each of its files.
  // Any thread, one lane per thread; the moves are left to finish().
  void upload(std::vector<Handled*> group, Lane& lane);
  // After a load found files invalid or read otherwise than their
  // validation would (`error`): each invalid file goes its own way, a file
  // read otherwise is validated first, and the rest are uploaded again.
  void upload_without_invalid(std::span<Handled* const> group, const TarvoError& error, Lane& lane);
  // Whether `groups` go on several connections at once: settings.upload_connections
  // of them, at least kFewestGroupsForLanes groups, each of small files, and
  // no large-object columns.
  // After an upload found, under its instance's lock, content of `group`
  // attached meanwhile (another lane, another process, a merge): the files
  // whose content is held are duplicates, the rest are uploaded again.
  // False when the ledger names none of them held (the group then stays).
  [[nodiscard]] bool upload_without_held(std::span<Handled* const> group, Lane& lane);
  [[nodiscard]] bool lanes_fit(const std::vector<std::vector<Handled*>>& groups) const;
  // When lanes_fit: uploads the groups on the lanes, the groups of one
  // instance on one lane in their order, the pass's own lane on this
  // thread; returns which groups were uploaded (a stop or an outage leaves
  // the rest). Empty when the groups are left to one lane.
  [[nodiscard]] std::vector<char> upload_in_lanes(const std::vector<std::vector<Handled*>>& groups);
  [[nodiscard]] std::expected<void, TarvoError> finish(Handled& h);

  std::span<const pelk::FieldDescription> fields_;
  LudraClient& client_;
  const UploadSettings& settings_;
  directory::CsvDirectory& dir_;
  PendingMoves& pending_;
  Deferrals& deferrals_;
  std::vector<std::unique_ptr<Handled>> waiting_;
  std::vector<std::unique_ptr<LudraClient>> extra_lanes_;
  bool lanes_refused_ = false;                   // the server refused a connection in this pass
  std::mutex attached_mutex_;                    // the lanes share attached_
  std::map<std::string, std::string> attached_;  // digest -> chunk, this pass's uploads
  std::set<std::string> seen_;                   // names handled in this pass: each once
};

// Moves `name` into `target` with the log lines of a handled file ("Trying to
// swap away a ... file", and "Failed to swap away file: " with the error's
// message on failure). `read`: the file that was read, which the move is
// proven against. What the move did, or nullopt when it failed (the file
// stays).
[[nodiscard]] std::optional<directory::Moved> swap_file(directory::CsvDirectory& dir, const std::string& name,
                                                        directory::Target target,
                                                        const std::optional<pelk::FileIdentity>& read);

}  // namespace tarvo
