#pragma once
// Reading a small text file (a configuration file) whole.
#include <expected>
#include <string>

#include "pelk/error.h"

namespace pelk {

// Which step failed: some callers report opening and reading differently.
struct FileTextError {
  enum class Step { kOpen, kRead } step;
  IoError error;
};

[[nodiscard]] std::expected<std::string, FileTextError> read_file_text(const std::string& path);

}  // namespace pelk
