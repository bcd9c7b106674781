// Producer habits against the real `tarvo load`: how a producer writes,
// renames, repeats, replaces or appends to its files, each behaviour judged
// from the server (partitions, rows against COPY, the upload ledger) and from
// the directories; then a bounded soak of several producer processes.
#include <map>
#include <random>
#include <set>

#include "daemon.h"
#include "digest.h"

namespace {

using namespace daemon_test;
using test_support::xxh3_128_hex;

// A metrics file of one instance with one row per metric_dt text.
std::string rows_csv(const std::string& instance, const std::vector<std::string>& times) {
  std::string out = kHeader;
  for (std::size_t i = 0; i < times.size(); ++i) {
    out += fmt::format("{},{},m{},{}.25,n{}\n", instance, times[i], i % 3, i, i);
  }
  return out;
}

// `count` rows one second apart from `first` seconds after 2024-01-01.
std::string seconds_csv(const std::string& instance, std::int64_t first, int count) {
  std::vector<std::string> times;
  for (int i = 0; i < count; ++i) {
    const std::int64_t t = first + i;
    times.push_back(fmt::format("2024-01-{:02} {:02}:{:02}:{:02}", 1 + t / 86400, t % 86400 / 3600, t % 3600 / 60,
                                t % 60));
  }
  return rows_csv(instance, times);
}


std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // The daemon's lock file is no producer's.
    if (!e.is_directory() && e.path().filename() != ".tarvo.lock") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes under a hidden name, then renames into place (atomically replacing
// a file of that name), as write-then-rename producers and rsync do.
void write_then_rename(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string hidden = dir + "/." + name + ".part";
  write_file(hidden, text);
  fs::rename(hidden, dir + "/" + name);
}

class Producers : public Daemon {
 protected:
  // Every pass at once, and a full scan every second for what no event names.
  std::string quick_config() { return configure(0, conninfo_, false, e2e::data_dir(), "scan_interval: 1\n"); }

  // A new CSV directory and log numbers, and a database without archive,
  // ledger, sequence or chunks.
  void reset() {
    run_ += 10;
    csv_ = tmp_.path() + "/csv-" + std::to_string(run_);
    ASSERT_TRUE(fs::create_directory(csv_));
    e2e::Connection db(conninfo_);
    ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS metric_archive, tarvo_upload_ledger CASCADE; "
                        "DROP SEQUENCE IF EXISTS seq_metric_chunk; "
                        "DO $$DECLARE r record; BEGIN FOR r IN SELECT relname FROM pg_class WHERE relname ~ "
                        "'^metric_archive_\\d+' AND relkind = 'r' LOOP "
                        "EXECUTE format('DROP TABLE IF EXISTS %I', r.relname); END LOOP; END$$"));
  }
  int run_ = 0;
  // The archive against COPY of `contents` (each written to a scratch file).
  std::string compare_with_contents(const std::vector<std::string>& contents) {
    std::vector<std::string> files;
    for (const std::string& text : contents) {
      files.push_back(tmp_.path() + "/expected-" + std::to_string(files.size()) + ".csv");
      write_file(files.back(), text);
    }
    return compare_with_copy(files);
  }
  // Waits until an ATTACH PARTITION of this test's database waits for a lock.
  bool attach_waits_for_lock() {
    e2e::Connection watcher(conninfo_);
    return eventually([&] {
      return watcher.query_value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "wait_event_type = 'Lock' AND query LIKE 'ALTER TABLE metric_archive ATTACH%'") ==
             "1";
    });
  }
  // A connection holding the archive (made by the first pass) locked, so
  // that the attach of a file waits while the test plays the producer.
  std::unique_ptr<e2e::Connection> lock_archive() {
    auto locker = std::make_unique<e2e::Connection>(conninfo_);
    EXPECT_TRUE(locker->exec("BEGIN; LOCK TABLE metric_archive IN ACCESS EXCLUSIVE MODE"));
    return locker;
  }
};

const std::string kA = seconds_csv("inst", 0, 50);
const std::string kB = seconds_csv("inst", 100, 30);
const std::string kBad1 = kHeader + "inst,2024-01-01 00:00:00,m,1,x\ninst,not a time,m,1,x\n";
const std::string kBad2 = kHeader + "inst,2024-01-01 00:00:00,m,oops,x\n";
const std::string kFirstHalf = rows_csv("inst", {"2024-01-01 00:00:00", "2024-01-01 00:00:01.2"});
const std::string kSecondHalf = rows_csv("inst", {"2024-01-01 00:00:01.200001", "2024-01-01 00:00:01.9"});

struct Behaviour {
  const char* name;
  // Plays the producer while `tarvo` runs (it may restart it), and waits for
  // Tarvo to be done with what it did.
  std::function<void(std::unique_ptr<TarvoProcess>&)> act;
  std::vector<std::string> swap, error, csv;  // names left in each directory
  std::string ledger;                         // "name:status,..." in order
  std::vector<std::string> archive;           // the contents whose rows the archive holds, once each
  std::vector<std::pair<std::string, std::string>> files = {};  // (path under the CSV directory, content)
  std::vector<std::string> log = {};                             // lines expected in the log
};

TEST_F(Producers, EveryBehaviourEndsWithEachRowOnce) {
  const auto wait_swap = [&](std::unique_ptr<TarvoProcess>& t, const std::string& name, int n = 1) {
    ASSERT_TRUE(t->wait_for_log("Trying to swap away a processed file: `\"" + name + "\"`", n)) << ledger();
  };
  const std::vector<Behaviour> behaviours = {
      {"write and close",
       [&](auto& t) {
         put("a.csv", kA);
         wait_swap(t, "a.csv");
       },
       {"a.csv"}, {}, {}, "a.csv:attached", {kA}},
      {"write under a hidden name, rename in",
       [&](auto& t) {
         write_then_rename(csv_, "a.csv", kA);
         put(".poke", "");  // a hidden name: no event, left to the periodic scan
         wait_swap(t, "a.csv");
       },
       {"a.csv"}, {}, {".poke"}, "a.csv:attached", {kA}},
      {"the same file dropped again",
       [&](auto& t) {
         put("a.csv", kA);
         wait_swap(t, "a.csv");
         put("a.csv", kA);
         wait_swap(t, "a.csv", 2);
       },
       {"a.csv", "a.csv.1"}, {}, {}, "a.csv:attached,a.csv:duplicate", {kA}, {},
       {"holds rows already attached in chunk metric_archive_1: not loaded again"}},
      {"the same content under another name",
       [&](auto& t) {
         put("a.csv", kA);
         wait_swap(t, "a.csv");
         put("b.csv", kA);
         wait_swap(t, "b.csv");
       },
       {"a.csv", "b.csv"}, {}, {}, "a.csv:attached,b.csv:duplicate", {kA}},
      {"two different failing files with one name",
       [&](auto& t) {
         put("bad.csv", kBad1);
         ASSERT_TRUE(t->wait_for_log("Trying to swap away a faulty file: `\"bad.csv\"`"));
         put("bad.csv", kBad2);
         ASSERT_TRUE(t->wait_for_log("Trying to swap away a faulty file: `\"bad.csv\"`", 2));
       },
       {}, {"bad.csv", "bad.csv.1"}, {}, "bad.csv:failed,bad.csv:failed", {},
       {{"tarvo_error/bad.csv", kBad1}, {"tarvo_error/bad.csv.1", kBad2}}},
      {"adjacent files a fraction of a second apart",
       [&](auto& t) {
         put("1.csv", kFirstHalf);
         wait_swap(t, "1.csv");
         put("2.csv", kSecondHalf);
         wait_swap(t, "2.csv");
       },
       {"1.csv", "2.csv"}, {}, {}, "1.csv:attached,2.csv:attached", {kFirstHalf, kSecondHalf}},
      {"a failed upload leaves no chunk",
       [&](auto& t) {
         put("two.csv", kA + seconds_csv("other", 0, 3).substr(kHeader.size()));
         ASSERT_TRUE(t->wait_for_log("Trying to swap away a faulty file: `\"two.csv\"`"));
       },
       {}, {"two.csv"}, {}, "two.csv:failed", {}},
      {"a record the loader takes for a comment line",
       [&](auto& t) {
         put("hash.csv", kA + "#inst,2024-01-01 00:10:00,m,1,x\n");
         ASSERT_TRUE(t->wait_for_log("Trying to swap away a faulty file: `\"hash.csv\"`"));
       },
       {}, {"hash.csv"}, {}, "hash.csv:failed", {}, {},
       {"[tarvo][WARN] The loader's and the validation's CSV dialects differ: the loader skips as comments the "
        "lines that start with \"#\", the validation has none",
        "Failed csv upload: The CSV file holds the rows of more than one instance_id"}},
      {"replaced by a new file during its upload",
       [&](auto& t) {
         auto locker = lock_archive();
         put("a.csv", kA);
         ASSERT_TRUE(attach_waits_for_lock());
         write_then_rename(csv_, "a.csv", kB);
         ASSERT_TRUE(locker->exec("COMMIT"));
         ASSERT_TRUE(t->wait_for_log("was replaced while it was handled (the rows of the file read are attached)"));
         put(".poke", "");
         wait_swap(t, "a.csv");
       },
       {"a.csv"}, {}, {".poke"}, "a.csv:attached,a.csv:attached", {kA, kB}, {{"tarvo_swap/a.csv", kB}}},
      {"appended to in place during its upload",
       [&](auto& t) {
         auto locker = lock_archive();
         put("a.csv", kA);
         ASSERT_TRUE(attach_waits_for_lock());
         std::ofstream(in_csv("a.csv"), std::ios::app) << kB.substr(kHeader.size());
         ASSERT_TRUE(locker->exec("COMMIT"));
         wait_swap(t, "a.csv");
       },
       {"a.csv"}, {}, {}, "a.csv:deferred,a.csv:attached", {kA + kB.substr(kHeader.size())}, {},
       {"deferred, the file stays for a later pass: The file changed while it was uploaded: size "}},
      {"a crash between ATTACH and the move",
       [&](auto& t) {
         t.reset();  // the daemon of the loop goes first: two never hold the directory at once
         t = std::make_unique<TarvoProcess>(quick_config(), log_path(run_ + 1),
                                            std::vector<std::pair<std::string, std::string>>{
                                                {"TARVO_TEST_CRASH_AT", "attached"}});
         ASSERT_TRUE(t->wait_for_watch());
         put("a.csv", kA);
         ASSERT_EQ(t->wait_exit(), 86);
         ASSERT_TRUE(fs::exists(in_csv("a.csv")));
         t = std::make_unique<TarvoProcess>(quick_config(), log_path(run_ + 2));
         wait_swap(t, "a.csv");
       },
       {"a.csv"}, {}, {}, "a.csv:attached,a.csv:duplicate", {kA}},
  };

  for (const Behaviour& b : behaviours) {
    SCOPED_TRACE(b.name);
    reset();
    auto tarvo = std::make_unique<TarvoProcess>(quick_config(), log_path(run_));
    ASSERT_TRUE(tarvo->wait_for_watch());
    b.act(tarvo);
    tarvo->signal(SIGTERM);
    EXPECT_EQ(tarvo->wait_exit(), 0);
    const std::string log = tarvo->log();
    for (const std::string& line : b.log) EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;

    EXPECT_EQ(names_in(csv_ + "/tarvo_swap"), b.swap);
    EXPECT_EQ(names_in(csv_ + "/tarvo_error"), b.error);
    EXPECT_EQ(names_in(csv_), b.csv);
    for (const auto& [path, content] : b.files) EXPECT_EQ(read_file(csv_ + "/" + path), content) << path;
    EXPECT_EQ(ledger(), b.ledger);
    EXPECT_EQ(stray_chunks(), "");
    EXPECT_EQ(partitions().size(), b.archive.size());
    std::size_t rows = 0;
    for (const std::string& text : b.archive) rows += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
    EXPECT_EQ(compare_with_contents(b.archive), fmt::format("{} {} 0 0", rows, rows));
  }
}

// One producer process: until `deadline`, drops files in random styles, with
// times that only grow, under its own instance id. Every distinct valid
// content is also written to `expected`.
void produce(int k, std::chrono::steady_clock::time_point deadline, const std::string& csv,
             const std::string& expected) {
  std::mt19937 rng(1234 + k);
  const std::string instance = "p" + std::to_string(k);
  std::int64_t t = 0;
  std::vector<std::pair<std::string, std::string>> dropped;  // (name, valid content)
  const auto fresh = [&](const std::string& name) {
    const int rows = 1 + static_cast<int>(rng() % 300);
    std::string text = seconds_csv(instance, t, rows);
    t += rows;
    write_file(expected + "/" + name, text);
    dropped.emplace_back(name, text);
    return text;
  };
  for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
    const std::string name = fmt::format("{}-{}.csv", instance, n);
    const auto earlier = [&]() -> const std::string& { return dropped[rng() % dropped.size()].second; };
    switch (rng() % 6) {
      case 0:
      case 1:  // write and close
        write_file(csv + "/" + name, fresh(name));
        break;
      case 2:
        write_then_rename(csv, name, fresh(name));
        break;
      case 3:  // a retry: an earlier file dropped again under its name
        if (!dropped.empty()) {
          const auto& [old_name, text] = dropped[rng() % dropped.size()];
          write_then_rename(csv, old_name, text);
        }
        break;
      case 4:  // an earlier content under a new name
        if (!dropped.empty()) write_file(csv + "/" + name, earlier());
        break;
      default:  // a failing file, always under the same name
        write_then_rename(csv, instance + "-bad.csv", kHeader + fmt::format("{},not a time {},m,1,x\n", instance, n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 400));
  }
}

// Several producers drop files in random styles while Tarvo runs; at the end
// every row is in the archive exactly once and every file is accounted for
// in tarvo_swap, tarvo_error and the ledger.
TEST_F(Producers, SoakEveryRowOnceEveryFileAccountedFor) {
  constexpr int kProducers = 3;
  const std::string expected = tmp_.path() + "/expected";
  ASSERT_TRUE(fs::create_directory(expected));
  TarvoProcess tarvo(quick_config(), log_path());
  ASSERT_TRUE(tarvo.wait_for_watch());
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  std::vector<pid_t> producers;
  for (int k = 0; k < kProducers; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      produce(k, deadline, csv_, expected);
      ::_exit(0);
    }
    producers.push_back(pid);
  }
  for (const pid_t pid : producers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Files renamed into place send no event: a hidden file closed after
  // writing makes a pass that scans the directory.
  ASSERT_TRUE(eventually(
      [&] {
        put(".poke", "");
        std::this_thread::sleep_for(300ms);
        return names_in(csv_) == std::vector<std::string>{".poke"};
      },
      120s))
      << testing::PrintToString(names_in(csv_));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_EQ(tarvo.log().find("Failed csv upload"), std::string::npos) << tarvo.log();

  // Every distinct content exactly once in the archive, each in one attached partition.
  std::vector<std::string> contents;
  std::size_t rows = 0;
  std::set<std::string> attached_digests;
  for (const std::string& name : names_in(expected)) {
    contents.push_back(read_file(expected + "/" + name));
    rows += static_cast<std::size_t>(std::count(contents.back().begin(), contents.back().end(), '\n')) - 1;
    attached_digests.insert(xxh3_128_hex(contents.back()));
  }
  EXPECT_EQ(compare_with_contents(contents), fmt::format("{} {} 0 0", rows, rows));
  EXPECT_EQ(stray_chunks(), "");

  e2e::Connection db(conninfo_);
  // One partition per file, or per instance and day where compaction merged
  // them meanwhile: the ledger names every one.
  EXPECT_EQ(db.query_value("SELECT count(DISTINCT chunk) FROM tarvo_upload_ledger WHERE status = 'attached'"),
            std::to_string(partitions().size()));
  std::map<std::string, std::multiset<std::string>> statuses;  // digest -> statuses
  for (const auto& row : db.query("SELECT coalesce(digest, ''), status FROM tarvo_upload_ledger")) {
    statuses[*row[0]].insert(*row[1]);
  }
  for (const std::string& digest : attached_digests) EXPECT_EQ(statuses[digest].count("attached"), 1u) << digest;
  std::size_t attached = 0, others = 0;
  for (const auto& [digest, set] : statuses) {
    attached += set.count("attached");
    others += set.count("started") + set.count("abandoned");
  }
  EXPECT_EQ(attached, contents.size());
  EXPECT_EQ(others, 0u);
  // Each file in the swap directory holds attached rows; each in the error
  // directory failed.
  const std::vector<std::string> swapped = names_in(csv_ + "/tarvo_swap");
  const std::vector<std::string> failed = names_in(csv_ + "/tarvo_error");
  for (const std::string& name : swapped) {
    EXPECT_EQ(attached_digests.count(xxh3_128_hex(read_file(in_swap(name)))), 1u) << name;
  }
  for (const std::string& name : failed) {
    EXPECT_EQ(statuses[xxh3_128_hex(read_file(in_error(name)))].count("failed"), 1u) << name;
  }
  EXPECT_GE(swapped.size(), contents.size());
  EXPECT_FALSE(failed.empty());
  RecordProperty("files", static_cast<int>(swapped.size() + failed.size()));
}

}  // namespace
