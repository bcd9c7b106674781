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

// Every problem of the file itself is logged (and recorded in the ledger when
// the server can be reached). Fails only when the pass should end here: the
// server or the data directory cannot take uploads now, or the settings can
// never work (fault.h: kOutage, kSetup); the file then stays in the CSV
// directory.
[[nodiscard]] std::expected<void, TarvoError> process_file(const std::string& name,
                                                           std::span<const pelk::FieldDescription> fields,
                                                           LudraClient& client, UploadSettings& settings,
                                                           directory::CsvDirectory& dir, PendingMoves& pending,
                                                           Deferrals& deferrals);

// Moves `name` into `target` with the log lines of a handled file ("Trying to
// swap away a ... file", and "Failed to swap away file: " with the error's
// message on failure). `read`: the file that was read, which the move is
// proven against. What the move did, or nullopt when it failed (the file
// stays).
[[nodiscard]] std::optional<directory::Moved> swap_file(directory::CsvDirectory& dir, const std::string& name,
                                                        directory::Target target,
                                                        const std::optional<pelk::FileIdentity>& read);

}  // namespace tarvo
