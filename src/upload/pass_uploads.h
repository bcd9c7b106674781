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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <span>
#include <string>

#include "base/error.h"
#include "directory/csv_directory.h"
#include "server/chunk.h"
#include "server/ludra_client.h"
#include "pelk/input_file.h"
#include "pelk/types.h"
#include "base/settings.h"
#include "upload/deferrals.h"
#include "upload/pending_moves.h"

namespace tarvo {

// What grouping needs of a waiting file.
struct GroupCandidate {
  std::string instance_id;
  std::optional<TimeRange> range;  // known before its load; a file without one uploads alone
  std::uint64_t records = 0;
};
// The upload groups of `files` (see PassUploads), as indexes into `files`:
// with `group_rows` above 0, files of one instance whose ranges do not
// overlap, in time order, at most `group_rows` records in all; every other
// file alone. Groups come in the order the pass came to their first files.
[[nodiscard]] std::vector<std::vector<std::size_t>> upload_groups(std::span<const GroupCandidate> files,
                                                                  std::uint64_t group_rows);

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
// Uploads go on lanes, one connection each: the pass's own connection (on
// the calling thread) and, for a burst of small files of many instances
// (lanes_fit), up to `upload_connections` - 1 more, each on a thread of its
// own for the batch; the groups of one instance go on one lane in their
// order. A stop, or a file whose upload ends the pass (an outage), ends
// every lane before its next group. The files are moved, counted in the
// metrics and shown on the STATUS line by the calling thread (finish): with
// one lane after each group, with several once the lanes end, in the order
// of the groups.
//
// Threads: the public methods on the main thread only. A lane's thread
// runs upload() and what it calls, and touches only its group's Handled
// files, its own lane's connection, and attached_ (under attached_mutex_).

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
  // A file of `group` whose content an earlier upload of this pass attached
  // is a duplicate, as it would be in a later pass: decided and taken out.
  void take_attached_in_pass(std::vector<Handled*>& group, LudraClient& client);
  // The outcomes of `group`'s files after their upload failed with `error`,
  // or their upload again without the files held or found invalid, or one
  // by one.
  void after_failed_upload(const std::vector<Handled*>& group, TarvoError error, Lane& lane);
  // After a load found files invalid or read otherwise than their
  // validation would (`error`): each invalid file goes its own way, a file
  // read otherwise is validated first, and the rest are uploaded again.
  void upload_without_invalid(std::span<Handled* const> group, const TarvoError& error, Lane& lane);
  // After an upload found, under its instance's lock, content of `group`
  // attached meanwhile (another lane, another process, a merge): the files
  // whose content is held are duplicates, the rest are uploaded again.
  // False when the ledger names none of them held (the group then stays).
  [[nodiscard]] bool upload_without_held(std::span<Handled* const> group, Lane& lane);
  // Whether `groups` go on several connections at once: settings.upload_connections
  // of them, at least kFewestGroupsForLanes groups, each of small files, and
  // no large-object columns.
  [[nodiscard]] bool lanes_fit(const std::vector<std::vector<Handled*>>& groups) const;
  // The lanes for `groups`: the pass's own, then, when lanes_fit, the extra
  // ones (opened once per pass; fewer when the server refuses more).
  [[nodiscard]] std::vector<Lane> lanes_for(const std::vector<std::vector<Handled*>>& groups);
  // Uploads `groups` on the lanes (see above) and hands each uploaded group
  // to `finish_group` on this thread: at once with one lane, once the lanes
  // end with several, in the order of the groups. The groups left by a stop
  // or an outage are not handed over.
  void upload_on_lanes(const std::vector<std::vector<Handled*>>& groups,
                       const std::function<void(const std::vector<Handled*>&)>& finish_group);
  // The moves of a group (finish), one flush of the directories for them
  // all; the first error that ends the pass goes to `ended`.
  void finish_group(const std::vector<Handled*>& group, std::optional<TarvoError>& ended);
  // Main thread: the file's move, metrics and STATUS line; its error when it
  // ends the pass.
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

}  // namespace tarvo
