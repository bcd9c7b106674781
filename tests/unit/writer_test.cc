// The relation file writer: segment files, block numbers, stamping, checksums.
#include <gtest/gtest.h>

#include "page_generator/writer.h"
#include "pipeline_fixtures.h"

namespace {

using namespace pelk;
using namespace pelk::page_generator;
using namespace pipeline_fixtures;

// Runs a writer over `pages` on this thread.
std::expected<WrittenFiles, page_generator::Error> write_pages(const WriterSettings& settings,
                                                               std::vector<page::RawPage> pages) {
  // Every page is queued before the reader starts, on the same thread, so the capacity has to
  // cover the whole vector. The extra one keeps it above zero when there are no pages.
  auto [tx, rx] = make_channel<page::RawPage>(pages.size() + 1);
  for (auto& p : pages) EXPECT_TRUE(tx.send(std::move(p)));
  // Dropping the sender marks the end of input. The writer runs on this same thread, so with the
  // sender still alive nothing could end its wait for another page.
  tx.reset();
  return run_writer(settings, std::move(rx));
}

// Page i starts at integer i * 10 and holds 1, 2 or 3 tuples in turn. Starts are ten apart, so no
// integer appears on two pages and a swapped page shows up in its first tuple.
std::vector<page::RawPage> numbered_pages(int n) {
  std::vector<page::RawPage> pages;
  for (int i = 0; i < n; ++i) pages.push_back(page_of_integers(i * 10, 1 + i % 3));
  return pages;
}

TEST(Writer, SegmentsHoldSegmentSizePagesNumberedAcrossFiles) {
  struct Case {
    std::size_t segment_size;
    int pages;
    std::vector<std::string> files;
    std::vector<std::size_t> pages_per_file;
  };
  // Five pages at two per segment fill two files and leave one page for the third. Five at five
  // checks that an exactly full segment is not followed by an empty file.
  const Case cases[] = {
      {2, 5, {"16384", "16384.1", "16384.2"}, {2, 2, 1}},
      {5, 5, {"16384"}, {5}},
      {1, 3, {"16384", "16384.1", "16384.2"}, {1, 1, 1}},
      {131072, 0, {}, {}},  // no page, no file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.segment_size << " per segment, " << c.pages << " pages");
    ScratchDir dir;
    auto written = write_pages({dir.path(), c.segment_size, 16384, true}, numbered_pages(c.pages));
    ASSERT_TRUE(written) << error_report(written.error());
    EXPECT_EQ(written->pages, static_cast<std::uint64_t>(c.pages));
    EXPECT_EQ(written->files.size(), c.files.size());
    ASSERT_EQ(file_names(dir.path()), c.files);
    // Declared outside the file loop because block numbers run on across segments: with two pages
    // per file, the first page of "16384.1" is block 2, not 0.
    std::uint32_t block = 0;
    for (std::size_t f = 0; f < c.files.size(); ++f) {
      const auto bytes = read_bytes(dir / c.files[f]);
      const auto pages = pages_of(bytes);
      ASSERT_EQ(bytes.size(), c.pages_per_file[f] * page::kBlockSize);
      for (const PageView& p : pages) {
        // Arrival order: page b holds the integers starting at b * 10.
        EXPECT_EQ(integer_at(p.tuple_data(0)), static_cast<int>(block) * 10);
        // Tuple positions count from 1 while t counts from 0, hence the t + 1 below.
        for (std::size_t t = 0; t < p.tuple_count(); ++t) {
          EXPECT_EQ(p.stamped_block(t), block);
          EXPECT_EQ(p.tuple_header(t).t_ctid_posid, t + 1);
        }
        // The block number goes into the checksum, so a number that restarted in each file would
        // fail here from the second segment on. The bytes summed include the stamped tuple
        // headers, so stamping has to come before the checksum.
        EXPECT_EQ(p.header().pd_checksum, page::page_checksum(p.bytes, block)) << "block " << block;
        ++block;
      }
    }
  }
}

// An upper offset of 0 marks a page as new, which is an error only when a checksum must be
// computed. With checksums off the same page is written like the others.
TEST(Writer, ChecksumsOffLeavesTheFieldAndAcceptsANewPage) {
  ScratchDir dir;
  std::vector<page::RawPage> pages = numbered_pages(2);
  store_le<std::uint16_t>(pages[1].bytes().data() + page::kPdUpper, 0);  // upper offset 0
  auto written = write_pages({dir.path(), 8, 7, false}, std::move(pages));
  ASSERT_TRUE(written) << error_report(written.error());
  const auto bytes = read_bytes(dir / "7");
  for (const PageView& p : pages_of(bytes)) EXPECT_EQ(p.header().pd_checksum, 0);
}

TEST(Writer, PageWithoutChecksumEndsTheWriterAfterThePagesBeforeIt) {
  ScratchDir dir;
  std::vector<page::RawPage> pages = numbered_pages(3);
  store_le<std::uint16_t>(pages[1].bytes().data() + page::kPdUpper, 0);
  auto written = write_pages({dir.path(), 8, 7, true}, std::move(pages));
  ASSERT_FALSE(written);
  EXPECT_EQ(error_report(written.error()),
            "Unable to initialize data page\nCaused by:\n  -> Checksum calculation error\n"
            "  -> page is new (upper offset is 0); it has no checksum");
  // Only block 0 reached the file: page 1 failed before it was written, and page 2 was never taken
  // up.
  EXPECT_EQ(read_bytes(dir / "7").size(), page::kBlockSize);

  // A bad page size and version word fails at the same step, with a different innermost cause.
  // Relation 8 keeps this run away from the file "7" left by the first.
  std::vector<page::RawPage> bad = numbered_pages(1);
  store_le<std::uint16_t>(bad[0].bytes().data() + page::kPdPagesizeVersion, 0x2005);
  written = write_pages({dir.path(), 8, 8, true}, std::move(bad));
  ASSERT_FALSE(written);
  EXPECT_EQ(error_report(written.error()),
            "Unable to initialize data page\nCaused by:\n  -> Checksum calculation error\n"
            "  -> Possibly encrypted block");
}

TEST(Writer, TruncatesAnExistingSegment) {
  ScratchDir dir;
  // Five old blocks against one new page: without truncation the file would keep its old length
  // and four blocks of stale data.
  write_text(dir / "42", std::string(5 * page::kBlockSize, 'x'));
  auto written = write_pages({dir.path(), 8, 42, true}, numbered_pages(1));
  ASSERT_TRUE(written);
  const auto bytes = read_bytes(dir / "42");
  ASSERT_EQ(bytes.size(), page::kBlockSize);
  EXPECT_EQ(pages_of(bytes)[0].tuple_count(), 1u);
}

// The writer does not create the directory, so the failure comes from opening the first segment.
// The message carries the full path and the system's reason.
TEST(Writer, MissingDirectoryIsCreateFileNamingThePath) {
  ScratchDir dir;
  const std::string missing = (dir / "gone").string();
  auto written = write_pages({missing, 8, 42, true}, numbered_pages(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(error_report(written.error()),
            "Failed to create file " + missing + "/42\nCaused by:\n  -> No such file or directory");
}

// Five pages at two per segment give three files. Closing the full ones keeps the number of open
// descriptors from growing with the relation.
TEST(Writer, ClosesEachFullSegmentBeforeOpeningTheNext) {
  ScratchDir dir;
  auto written = write_pages({dir.path(), 2, 7, true}, numbered_pages(5));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->files.size(), 3u);
  EXPECT_FALSE(written->files[0].handle.valid());
  EXPECT_FALSE(written->files[1].handle.valid());
  EXPECT_TRUE(written->files[2].handle.valid()) << "the last segment stays open for the final sync";
  EXPECT_EQ(written->files[1].path, (dir / "7.1").string());
  // The list mixes closed and open handles here, and syncing has to succeed for both.
  EXPECT_TRUE(sync_files(written->files, dir.path()));
}

TEST(Writer, SyncsWhatItWrote) {
  ScratchDir dir;
  auto written = write_pages({dir.path(), 1, 5, true}, numbered_pages(2));
  ASSERT_TRUE(written);
  EXPECT_TRUE(sync_files(written->files, dir.path()));
  std::vector<WrittenFiles::File> none;
  // The directory does not exist, so this passes only if an empty list succeeds regardless of the
  // path.
  EXPECT_TRUE(sync_files(none, dir / "gone")) << "nothing written, nothing to sync";
  EXPECT_EQ(segment_file_name(16384, 0), "16384");
  EXPECT_EQ(segment_file_name(16384, 12), "16384.12");
}

}  // namespace
