#pragma once
// What becomes of one file of a pass. The file is opened once; the
// validation, the instance id and the load all read that open file.
//
//   cannot be opened, fails validation, fails its upload  -> "tarvo_error"
//   uploaded, or its content is already attached          -> "tarvo_swap"
//   written to while it was read or uploaded              -> stays for a later pass
//   a fault that is not the file's own (fault.h)          -> stays for a later pass
//
// Before a file is moved, the path is compared with the file read: a path
// that names another file now (the producer replaced it) is left alone, so the
// new file is uploaded by the next pass; a file written in place after its
// rows were attached goes to "tarvo_error". Every outcome is recorded in the
// upload ledger (ledger.h).
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "error.h"
#include "ludra_client.h"
#include "pelk/input_file.h"
#include "pelk/types.h"
#include "settings.h"

namespace tarvo {

// Files that were dealt with but could not be moved (a CSV directory Tarvo
// may not write to). A later pass does not read or load such a file again:
// as long as its path names the same unchanged file, it only tries the move
// once more, logging at DEBUG; a file that changed or was replaced is handled
// anew. The failure itself is logged once, by the first attempt.
// Main thread only; lives as long as the daemon.
class PendingMoves {
 public:
  // Remembers that `path` (the file `file`) should have gone to `target_dir`.
  void add(const std::filesystem::path& path, const pelk::FileIdentity& file, std::filesystem::path target_dir);
  // When `path` is pending and still names the same unchanged file: tries the
  // move again and returns true (the file is dealt with for this pass).
  // False otherwise; a path that names another file now is forgotten.
  [[nodiscard]] bool retry(const std::filesystem::path& path);
  // Forgets the files that are gone.
  void prune();
  [[nodiscard]] std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    pelk::FileIdentity file;
    std::filesystem::path target_dir;
  };
  std::map<std::filesystem::path, Pending> pending_;
};

// Every problem of the file itself is logged (and recorded in the ledger when
// the server can be reached). Fails only when the pass should end here: the
// server or the data directory cannot take uploads now, or the settings can
// never work (fault.h: kOutage, kSetup); the file then stays in the CSV
// directory.
[[nodiscard]] std::expected<void, TarvoError> process_file(const std::filesystem::path& path,
                                                           std::span<const pelk::FieldDescription> fields,
                                                           LudraClient& client, UploadSettings& settings,
                                                           const std::filesystem::path& swap_dir,
                                                           const std::filesystem::path& error_dir,
                                                           PendingMoves& pending);

}  // namespace tarvo
