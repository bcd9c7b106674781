#pragma once
// swap_retention: the old files of tarvo_swap removed by Tarvo, for sites
// that do not keep them (compaction never reads them).
#include <chrono>
#include <cstddef>
#include <expected>

#include "base/error.h"

namespace tarvo::directory {

// Removes the regular files directly in the directory held open as `dir_fd`
// whose change time (set by the move into it) lies more than `age` ago; the
// modification time, which a producer sets at will, plays no part. Works through the
// descriptor alone: the listing is opened from it, entries are looked at
// without following links (a link, a subdirectory or anything else that is
// not a regular file stays), and hidden names (the lock file, a producer's
// temporary file) stay. Returns how many were removed; ExamineDirectory when
// the directory cannot be listed (a file that cannot be removed is skipped).
[[nodiscard]] std::expected<std::size_t, TarvoError> remove_older_than(int dir_fd, std::chrono::minutes age);

}  // namespace tarvo::directory
