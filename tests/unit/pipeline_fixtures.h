/*
 * Supplies both ends of a page test: input built by write_text and page_of_integers, and output
 * taken apart again. read_bytes loads a file, pages_of cuts it into PageViews, and each view
 * decodes headers, line pointers and tuples on request from the bytes it points at.
 */
#pragma once
// Helpers of the page generation tests: a scratch directory, segment files
// read back as pages, and pages with a few tuples.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heap_fixtures.h"
#include "little_endian.h"
#include "pelk/checksum.h"
#include "pelk/page.h"

namespace pipeline_fixtures {

namespace fs = std::filesystem;

// Owns the directory and removes it with its contents at the end of its scope. Copying is deleted
// because two owners would remove the same path.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real name.
    std::string pattern = (fs::temp_directory_path() / "pelk-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Without the extra parentheres around the first iterator this line would declare a function.
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// The names of the regular files in `dir`, sorted.
inline std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// A view of one 8192-byte page inside a file's bytes.
struct PageView {
  std::span<const std::byte, pelk::page::kBlockSize> bytes;

  [[nodiscard]] pelk::page::PageHeader header() const { return pelk::page::PageHeader::decode(bytes.data()); }
  [[nodiscard]] std::size_t tuple_count() const {
    // Line pointers fill the space from the end of the header to pd_lower: 32 gives (32 - 24) / 4
    // = 2 tuples.
    return (header().pd_lower - pelk::page::kPageHeaderSize) / pelk::page::kItemIdSize;
  }
  [[nodiscard]] pelk::page::ItemId item(std::size_t i) const {
    return pelk::page::ItemId::decode(
        pelk::load_le<std::uint32_t>(bytes.data() + pelk::page::kPageHeaderSize + i * pelk::page::kItemIdSize));
  }
  [[nodiscard]] std::span<const std::byte> tuple(std::size_t i) const {
    const auto it = item(i);
    // Cut to lp_len, so the alignment padding behind the tuple isn't part of the result.
    return std::span<const std::byte>(bytes).subspan(it.lp_off, it.lp_len);
  }
  [[nodiscard]] pelk::tuple::Header tuple_header(std::size_t i) const {
    return pelk::tuple::Header::decode(tuple(i).data());
  }
  [[nodiscard]] std::span<const std::byte> tuple_data(std::size_t i) const {
    const auto t = tuple(i);
    // t_hoff is the offset of the column data from the start of the tuple, so the header is
    // skipped whatever its length.
    return t.subspan(pelk::tuple::Header::decode(t.data()).t_hoff);
  }
  // The block number the tuples were stamped with (from the first tuple).
  [[nodiscard]] std::uint32_t stamped_block(std::size_t i = 0) const {
    const auto h = tuple_header(i);
    // Joins the two stored halves: high 1 and low 0x1170 give 0x11170, block 70000.
    return (std::uint32_t{h.t_ctid_bi_hi} << 16) | h.t_ctid_bi_lo;
  }
};

// The views point into `file`, so that vector must outlive them and keep its size. A tail shorter
// than a page is left out: 20000 bytes give two pages.
inline std::vector<PageView> pages_of(const std::vector<std::byte>& file) {
  std::vector<PageView> pages;
  for (std::size_t at = 0; at + pelk::page::kBlockSize <= file.size(); at += pelk::page::kBlockSize) {
    pages.push_back({std::span<const std::byte, pelk::page::kBlockSize>(file.data() + at, pelk::page::kBlockSize)});
  }
  return pages;
}

// A page holding `count` single-integer tuples with the values first, first+1, ...
inline pelk::page::RawPage page_of_integers(int first, int count) {
  pelk::page::RawPage page = pelk::page::RawPage::new_page();
  for (int i = 0; i < count; ++i) {
    const pelk::tuple::Value row[] = {heap_fixtures::integer(first + i)};
    // More integers than one page can take end the test program here.
    if (!page.add_tuple(row, 1)) std::abort();
  }
  return page;
}

inline std::int32_t integer_at(std::span<const std::byte> data) {
  // Loaded unsigned and then converted, which brings negative values back; data must hold at least
  // four bytes.
  return static_cast<std::int32_t>(pelk::load_le<std::uint32_t>(data.data()));
}

}  // namespace pipeline_fixtures
