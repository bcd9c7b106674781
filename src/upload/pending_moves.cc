/*
 * Moves handled files out of the CSV directory and keeps, by name, the moves still owed.
 * PassUploads::add calls retry before it opens a file, and true ends that file's turn in the pass.
 * Each entry pairs a file identity with its target, so a new file under an old name is not taken
 * for the handled one.
 */
#include "upload/pending_moves.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "pelk/log.h"

namespace tarvo {
namespace {

using pelk::log::Level;

}  // namespace

std::optional<directory::Moved> move_out(directory::CsvDirectory& dir, const std::string& name,
                                          directory::Target target, const std::optional<pelk::FileIdentity>& read) {
  // The target alone sets wording and level: kError logs "faulty" at Error, any other "processed"
  // at Debug.
  const bool faulty = target == directory::Target::kError;
  pelk::log::write(faulty ? Level::Error : Level::Debug, "tarvo",
                   fmt::format("Trying to swap away a {} file: `{}` to dir `{}`", faulty ? "faulty" : "processed",
                               tarvo::quoted(name), tarvo::quoted(dir.target_path(target).string())));
  auto moved = dir.move(name, target, read);
  if (moved) return *moved;
  log_line(Level::Error, "Failed to swap away file: " + moved.error().message());
  return std::nullopt;
}

void PendingMoves::add(const directory::CsvDirectory& dir, const std::string& name, const pelk::FileIdentity& file,
                       directory::Target target) {
  log_line(Level::Warn, fmt::format("{} stays in the CSV directory: it is not read or loaded again, and later passes "
                                    "try the move again",
                                    tarvo::quoted(dir.path_of(name).string())));
  // Overwrites an earlier entry for the name, so the latest identity and target count.
  pending_[name] = {file, target};
}

bool PendingMoves::retry(directory::CsvDirectory& dir, const std::string& name) {
  const auto at = pending_.find(name);
  if (at == pending_.end()) return false;
  auto now = dir.identity(name);
  if (!now || *now != at->second.file) {
    pending_.erase(at);
    return !now;  // a file that is gone needs nothing; a changed one is handled anew
  }
  const std::string shown = tarvo::quoted(dir.path_of(name).string());
  // The stored identity goes along because the name may get another file after the check above.
  auto moved = dir.move(name, at->second.target, at->second.file);
  // The entry stays for the next pass; true keeps this one from loading the file again.
  if (!moved) {
    log_line(Level::Debug, fmt::format("{} still cannot be moved: {}", shown, error_report(moved.error())));
    return true;
  }
  if (*moved == directory::Moved::kMoved) {
    log_line(Level::Info, fmt::format("{} moved to {} at last", shown,
                                      tarvo::quoted(dir.target_path(at->second.target).string())));
  }
  pending_.erase(at);
  // On kReplaced, false lets the caller handle the new file in this same pass.
  return *moved != directory::Moved::kReplaced;
}

void PendingMoves::prune(const directory::CsvDirectory& dir) {
  std::erase_if(pending_, [&dir](const auto& entry) {
    auto now = dir.identity(entry.first);
    // Other errors keep the entry, since the file may still exist.
    return !now && now.error().errnum() == ENOENT;
  });
}

}  // namespace tarvo
