#pragma once
// Writes heap pages straight into a relation file, as the loader does, for
// tests that build pages themselves while the server keeps running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/page.h"

namespace e2e {

// Stamps, checksums and writes the pages as blocks 0, 1, ... of `path`, then
// flushes the file.
inline void write_relation(const std::string& path, std::vector<pelk::page::RawPage>& pages) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  for (std::uint32_t block = 0; block < pages.size(); ++block) {
    pages[block].stamp_tuple_ids(block);
    ASSERT_TRUE(pages[block].compute_checksum(block).has_value());
    ASSERT_EQ(::write(fd, pages[block].bytes().data(), pelk::page::kBlockSize),
              static_cast<ssize_t>(pelk::page::kBlockSize));
  }
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

}  // namespace e2e
