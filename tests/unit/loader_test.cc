// The direct loader: threads, dispatch, joining and the combined report.
#include "pelk/loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "digest.h"
#include "page_generator/record_chunk.h"
#include "pelk/input_file.h"
#include "pelk/toast.h"
#include "pipeline_fixtures.h"

namespace {

using namespace pelk;
using namespace pipeline_fixtures;
using namespace std::chrono_literals;

Config test_config(std::uint32_t oid = 16384) {
  Config c;
  c.data_source = DataSourceConfig{.csv = {.delimiter = ','}};
  c.output.oid = oid;
  c.table.name = "t";
  c.table.fields = {{"id", PgType::simple(PgKind::Integer), true}, {"note", PgType::simple(PgKind::Text), false}};
  return c;
}

std::string csv_of(int rows, int first = 0) {
  std::string s = "id,note\n";
  for (int i = first; i < first + rows; ++i) s += std::to_string(i) + ",note " + std::to_string(i) + "\n";
  return s;
}

struct Loaded {
  std::expected<void, Error> result;
  LoadStats stats;
  std::vector<std::string> messages;
};

Loaded load_text(const Config& config, const std::string& csv, const ScratchDir& dir) {
  write_text(dir / "in.csv", csv);
  Loaded out;
  DelayedMessages messages;
  out.result = load(config, dir / "in.csv", dir.path(), messages, out.stats);
  out.messages = messages.take();
  return out;
}

// Tuples in all segment files of relation `oid`, checking every checksum.
std::size_t tuples_in(const ScratchDir& dir, std::uint32_t oid) {
  std::size_t tuples = 0;
  std::uint32_t block = 0;
  for (std::uint64_t segment = 0;; ++segment) {
    const auto path = dir / (std::to_string(oid) + (segment ? "." + std::to_string(segment) : ""));
    if (!fs::exists(path)) break;
    const auto bytes = read_bytes(path);
    for (const PageView& p : pages_of(bytes)) {
      EXPECT_EQ(p.header().pd_checksum, page::page_checksum(p.bytes, block++));
      tuples += p.tuple_count();
    }
  }
  return tuples;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ThreadedLoader, SpreadsChunksOverNamedWorkersAndOneWriter) {
  ScratchDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Config config = test_config();  // threads 4, chunk_size 80
  DelayedMessages messages;
  LoadStats stats;
  std::expected<void, Error> result;
  std::thread loader([&] {
    result = load(config, "/proc/self/fd/" + std::to_string(fds[0]), dir.path(), messages, stats);
  });
  // The threads start before the input is opened; the open waits for the writer of the pipe.
  // Each thread names itself once it runs, so wait until the last name shows.
  const auto all_named = [](const std::vector<std::string>& names) {
    for (const char* name : {"worker_1", "worker_2", "worker_3", "worker_4", "writer"}) {
      if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    }
    return true;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) {
    names = thread_names();
    if (all_named(names)) break;
    std::this_thread::sleep_for(10ms);
  }
  const std::string csv = csv_of(1000);
  ASSERT_EQ(::write(fds[1], csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
  ::close(fds[1]);
  loader.join();
  ::close(fds[0]);
  ASSERT_TRUE(result) << error_report(result.error());
  for (const char* name : {"worker_1", "worker_2", "worker_3", "worker_4", "writer"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "worker_5"), 0);
  EXPECT_EQ(stats.records, 1000u);
  EXPECT_EQ(stats.chunks, 13u);
  EXPECT_EQ(stats.files, 1u);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"16384"});
  EXPECT_EQ(tuples_in(dir, 16384), 1000u);
}

// The workers sum up the instance and time columns of the records they parse,
// as the validation does, over every worker's share of the records.
TEST(ThreadedLoader, SumsUpInstanceAndTimeOverAllWorkers) {
  Config config = test_config();
  config.table.fields = {{"inst", PgType::simple(PgKind::Text), true},
                         {"at", PgType::dated(PgKind::Timestamp, std::string(kDefaultTimestampFormat)), false}};
  const auto csv_with = [](int odd_row) {
    std::string s = "inst,at\n";
    for (int i = 0; i < 2000; ++i) {
      // Seconds after 2000-01-01, the server's epoch; row 1500 holds no time.
      s += (i == odd_row ? "other" : "db-1") + std::string(",") +
           (i == 1500 ? std::string() : fmt::format("2000-01-01 00:{:02}:{:02}", (i + 60) / 60 % 60, i % 60)) + "\n";
    }
    return s;
  };
  ScratchDir dir;
  LoadStats stats;
  stats.summarise = {.instance = 0, .time = 1};
  write_text(dir / "in.csv", csv_with(-1));
  DelayedMessages messages;
  auto loaded = load(config, dir / "in.csv", dir.path(), messages, stats);
  ASSERT_TRUE(loaded) << error_report(loaded.error());
  EXPECT_EQ(stats.rows.instance, "db-1");
  EXPECT_TRUE(stats.rows.one_instance);
  EXPECT_EQ(stats.rows.earliest, 60'000'000);               // row 0: 00:01:00
  EXPECT_EQ(stats.rows.latest, (34 * 60 + 19) * 1'000'000LL);  // row 1999: 00:34:19

  ScratchDir other;
  write_text(other / "in.csv", csv_with(1234));
  LoadStats two;
  two.summarise = {.instance = 0, .time = 1};
  ASSERT_TRUE(load(config, other / "in.csv", other.path(), messages, two));
  EXPECT_FALSE(two.rows.one_instance);

  // Nothing asked for, nothing summed up.
  ScratchDir plain;
  write_text(plain / "in.csv", csv_with(-1));
  LoadStats none;
  ASSERT_TRUE(load(config, plain / "in.csv", plain.path(), messages, none));
  EXPECT_FALSE(none.rows.instance || none.rows.earliest);
}

// Chunks keep chunk_size; they travel in hand-overs of whole chunks that
// close at a record count or a byte size, whichever comes first.
TEST(ThreadedLoader, HandsOverWholeChunksByRecordsOrBytes) {
  struct Case {
    std::size_t chunk_size;
    int rows;
    std::size_t note_bytes;
    std::uint64_t chunks, handovers;
  };
  const Case cases[] = {
      {80, 10000, 4, 125, 3},   // 52 chunks (4160 records) to a hand-over
      {5000, 10000, 4, 2, 2},   // a chunk larger than a hand-over goes alone
      {10, 220, 5000, 22, 2},   // 11 chunks of 50 KB pass 512 KiB
      {80, 1, 4, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk_size);
    ScratchDir dir;
    Config config = test_config();
    config.general.threads = 2;
    config.general.chunk_size = c.chunk_size;
    std::string csv = "id,note\n";
    for (int i = 0; i < c.rows; ++i) csv += std::to_string(i) + "," + std::string(c.note_bytes, 'n') + "\n";
    auto loaded = load_text(config, csv, dir);
    ASSERT_TRUE(loaded.result) << error_report(loaded.result.error());
    EXPECT_EQ(loaded.stats.chunks, c.chunks);
    EXPECT_EQ(loaded.stats.handovers, c.handovers);
    EXPECT_EQ(tuples_in(dir, 16384), static_cast<std::size_t>(c.rows));
  }
}

TEST(ThreadedLoader, HeaderOnlyInputWritesNoFile) {
  for (const std::string csv : {"id,note\n", ""}) {
    ScratchDir dir;
    auto loaded = load_text(test_config(), csv, dir);
    ASSERT_TRUE(loaded.result) << error_report(loaded.result.error());
    EXPECT_EQ(loaded.stats.chunks, 0u);
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"in.csv"});
  }
}

// Open files read one after another as one input: every file's header is
// skipped, a chunk may hold records of two files, the pages of all of them
// are numbered on (their checksums say so), and each file's digest is the
// digest of its bytes.
TEST(ThreadedLoader, SeveralOpenFilesLoadAsOneInput) {
  ScratchDir dir;
  const std::string texts[] = {csv_of(500), "id,note\n", csv_of(750, 500)};
  std::vector<InputFile> files;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    write_text(dir / fmt::format("in{}.csv", i), texts[i]);
    auto opened = InputFile::open(dir / fmt::format("in{}.csv", i));
    ASSERT_TRUE(opened);
    files.push_back(std::move(*opened));
  }
  const InputFile* const inputs[] = {&files[0], &files[1], &files[2]};
  const Config config = test_config();  // chunk_size 80
  DelayedMessages messages;
  LoadStats stats;
  auto loaded = load(config, inputs, dir.path(), messages, stats);
  ASSERT_TRUE(loaded) << error_report(loaded.error());
  EXPECT_EQ(stats.records, 1250u);
  EXPECT_EQ(stats.chunks, 17u);  // 6 of 80 and one of 20, then 9 of 80 and one of 30: a chunk holds one file's records
  EXPECT_GT(stats.pages, 2u);
  EXPECT_EQ(tuples_in(dir, 16384), 1250u);
  ASSERT_EQ(stats.inputs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stats.inputs[i].bytes, texts[i].size()) << i;
    EXPECT_EQ(stats.inputs[i].digest, test_support::xxh3_128_hex(texts[i])) << i;
  }
}

TEST(ThreadedLoader, WritesTheTableItsToastAndLargeObjects) {
  ScratchDir dir;
  Config config = test_config(100);
  config.general.threads = 2;
  config.general.chunk_size = 7;
  config.output.toast_oid = 101;
  config.output.lob_oid = 102;
  config.output.segment_size = 3;
  config.output.lob_columns = {"doc"};
  config.lob_free_oids_vec = FreeOidsGenerator{{{1000, 1999}}};
  config.table.fields.push_back({"doc", PgType::simple(PgKind::Text), false});
  std::string csv = "id,note,doc\n";
  const std::string big(5000, 'b');
  for (int i = 0; i < 100; ++i) csv += std::to_string(i) + "," + (i % 10 ? "n" : big + big) + "," + big + "\n";
  auto loaded = load_text(config, csv, dir);
  ASSERT_TRUE(loaded.result) << error_report(loaded.result.error());
  EXPECT_TRUE(loaded.messages.empty());
  EXPECT_EQ(tuples_in(dir, 100), 100u);
  EXPECT_EQ(tuples_in(dir, 101), 10u * toast::chunk_count(10000));
  EXPECT_EQ(tuples_in(dir, 102), 300u);
  EXPECT_TRUE(fs::exists(dir / "102.1")) << "300 rows of 3 to a page need more than one segment of 3 pages";
  EXPECT_EQ(loaded.stats.files, file_names(dir.path()).size() - 1);  // all but in.csv
}

// Lowers the soft limit on open descriptors for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// One page to a segment and 300 segments under a limit of 64 descriptors: a
// full segment must give its descriptor back before the next one is opened.
TEST(ThreadedLoader, ManySegmentsLoadUnderALowDescriptorLimit) {
  ScratchDir dir;
  Config config = test_config(200);
  config.output.segment_size = 1;
  std::string csv = "id,note\n";
  for (int i = 0; i < 600; ++i) csv += std::to_string(i) + "," + std::string(4000, 'a' + i % 26) + "\n";
  write_text(dir / "in.csv", csv);
  DelayedMessages messages;
  LoadStats stats;
  std::expected<void, Error> result;
  {
    const DescriptorLimit limit(64);
    result = load(config, dir / "in.csv", dir.path(), messages, stats);
  }
  ASSERT_TRUE(result) << error_report(result.error());
  EXPECT_EQ(tuples_in(dir, 200), 600u);
  EXPECT_EQ(stats.files, 300u) << "two rows to a page, one page to a segment";
  EXPECT_EQ(file_names(dir.path()).size(), 301u);  // and in.csv
}

TEST(ThreadedLoader, FailuresAreReportedAsOneCombinedError) {
  struct Case {
    std::string name;
    std::function<void(Config&, std::string& csv, const ScratchDir&)> setup;
    std::vector<std::string> report_parts;  // in this order
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"two failing workers, first one reported",
       [](Config& c, std::string& csv, const ScratchDir&) {
         c.general.threads = 2;
         c.general.chunk_size = 1;
         // Each worker dies on the bad record that opens its first hand-over;
         // the dispatch then finds no worker.
         const int per_handover = page_generator::Handover::kRecords;
         csv = "id,note\noops\n" + csv_of(per_handover - 1).substr(8) + "bad\n" +
               csv_of(6 * per_handover).substr(8);
       },
       {"Direct loader terminated with error\nCaused by:\n  -> Captured 2 error(s)\n"
        "#1: Failed to pass `RecordChunk` in workers queue manager.\nCaused by:\n  -> sending on a closed channel\n"
        "#2: Captured 1 error(s)\n#1: Failed to parse row\n",
        "lengths mismatch."},
       {"Captured 2 error(s)\n#1: Failed to parse row"}},
      {"worker and writer fail together",
       [](Config& c, std::string& csv, const ScratchDir& dir) {
         c.general.threads = 1;
         c.general.chunk_size = 50;
         csv = csv_of(1000) + "bad\n";
         c.output.segment_size = 1;
         fs::create_directory(dir / "16384.1");  // the second segment cannot be opened
       },
       // The worker fails on the bad record or, when the writer failed first, on a page hand-over.
       {"Captured 2 error(s)\n#1: Failed to ", "\n#2: Failed to create file ",
        "16384.1\nCaused by:\n  -> Is a directory\n"},
       {"Is a directory\n\nCaused by:"}},
      {"unreadable record",
       [](Config&, std::string& csv, const ScratchDir&) { csv = csv_of(5) + "1,\xff\xfe\n"; },
       {"Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: Failed to load raw tuple\n"},
       {}},
      {"threads 0", [](Config& c, std::string&, const ScratchDir&) { c.general.threads = 0; },
       {"Invalid setting `threads`: must be at least 1"}, {}},
      {"chunk_size 0", [](Config& c, std::string&, const ScratchDir&) { c.general.chunk_size = 0; },
       {"Invalid setting `chunk_size`: must be at least 1"}, {}},
      {"segment_size 0", [](Config& c, std::string&, const ScratchDir&) { c.output.segment_size = 0; },
       {"Invalid setting `segment_size`: must be at least 1"}, {}},
      {"no CSV settings", [](Config& c, std::string&, const ScratchDir&) { c.data_source.reset(); },
       {"CSV settings not found, check configuration file"}, {}},
      {"free OID file missing",
       [](Config& c, std::string&, const ScratchDir& dir) { c.lob_free_oids = (dir / "none.yml").string(); },
       {"Failed to create LOB oids generator\nCaused by:\n  -> Could not open Free LOB Oids file\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Config config = test_config();
    std::string csv = csv_of(10);
    c.setup(config, csv, dir);
    auto loaded = load_text(config, csv, dir);
    ASSERT_FALSE(loaded.result);
    const std::string report = error_report(loaded.result.error());
    std::size_t at = 0;
    for (const std::string& part : c.report_parts) {
      const std::size_t found = report.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing " << testing::PrintToString(part) << " in\n" << report;
      if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string& part : c.absent) EXPECT_EQ(report.find(part), std::string::npos) << report;
  }
}

TEST(ThreadedLoader, MissingInputIsOpenTableFile) {
  ScratchDir dir;
  DelayedMessages messages;
  auto result = load(test_config(), dir / "missing.csv", dir.path(), messages);
  ASSERT_FALSE(result);
  EXPECT_EQ(error_report(result.error()), "Failed to open table file\nCaused by:\n  -> No such file or directory");
}

}  // namespace

// Without the load's own fsync the files it still holds open are left to
// PendingSync, which forces them once (from any thread) and is then empty; a
// load that syncs leaves nothing pending.
TEST(Loader, PendingSyncHoldsWhatTheLoadDidNotForce) {
  ScratchDir dir;
  write_text(dir / "in.csv", csv_of(50));
  for (const bool sync : {true, false}) {
    const Config config = test_config(sync ? 300 : 301);
    DelayedMessages messages;
    LoadStats stats;
    stats.sync = sync;
    auto result = load(config, dir / "in.csv", dir.path(), messages, stats);
    ASSERT_TRUE(result) << error_report(result.error());
    EXPECT_EQ(stats.pending_sync.empty(), sync);
    EXPECT_EQ(tuples_in(dir, sync ? 300 : 301), 50u) << "written, synced or not";
    std::expected<void, Error> synced;
    std::thread([&] { synced = stats.pending_sync.sync(); }).join();
    ASSERT_TRUE(synced) << error_report(synced.error());
    EXPECT_TRUE(stats.pending_sync.empty());
    EXPECT_TRUE(stats.pending_sync.sync()) << "nothing left to force";
  }
}
