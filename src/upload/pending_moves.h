#pragma once
// A handled file's move out of the CSV directory, and the moves that could
// not be made yet.
#include <map>
#include <optional>
#include <string>

#include "directory/csv_directory.h"
#include "pelk/input_file.h"

namespace tarvo {

// Moves `name` into `target` with the log lines of a handled file ("Trying to
// swap away a ... file", and "Failed to swap away file: " with the error's
// message on failure). `read`: the file that was read, which the move is
// proven against. What the move did, or nullopt when it failed (the file
// stays).
[[nodiscard]] std::optional<directory::Moved> move_out(directory::CsvDirectory& dir, const std::string& name,
                                                        directory::Target target,
                                                        const std::optional<pelk::FileIdentity>& read);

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

}  // namespace tarvo
