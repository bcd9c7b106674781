// Input cannot exhaust Tarvo: huge fields and files full of bad lines give
// short log lines, few of them, and bounded memory.
#include <fstream>

#include "daemon.h"

namespace {

using namespace daemon_test;

// The peak resident memory of a process in kB (VmHWM), or 0.
long peak_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0, start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos;
       start = at + 1, at = text.find('\n', start)) {
    longest = std::max(longest, at - start);
  }
  return longest;
}

TEST_F(Daemon, HugeFieldsAndManyBadLinesAreBounded) {
  const std::string huge(40u << 20, '7');
  // A 40 MB number that is not one, a 40 MB instance id, a 40 MB note that
  // is fine, and a file of 1000 bad lines.
  put("1-huge-value.csv", kHeader + "inst-h,2024-01-01 00:00:00,m," + huge + "x,\n");
  put("2-huge-instance.csv", kHeader + huge + ",2024-01-01 00:00:00,m,1,\n");
  put("3-huge-note.csv", kHeader + "inst-n,2024-01-01 00:00:00,m,1," + huge + "\n");
  std::string bad = kHeader;
  for (int i = 0; i < 1000; ++i) bad += "inst-b,not a time,m,1,\n";
  put("4-bad-lines.csv", bad);

  TarvoProcess tarvo(configure(0, conninfo_), log_path());
  ASSERT_TRUE(tarvo.wait_for_log("Pass over;"));
  const long peak = peak_kb(tarvo.pid());
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "peak memory " << peak << " kB";
  EXPECT_LT(longest_line(log), 2000u);
  EXPECT_NE(log.find("7777 ... (41943041 bytes in all)"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("The instance_id of the CSV file is 41943040 bytes long; at most 1024 are accepted"),
            std::string::npos);
  EXPECT_EQ(occurrences(log, "[pelk::data_source::csv][ERROR] "), 1u + 100u + 1u) << "problems of 1 and 4";
  EXPECT_NE(log.find("... and 900 more problems in this file, not shown one by one"), std::string::npos);
  EXPECT_NE(log.find("Failed csv validation: Total errors in csv file: '1000'"), std::string::npos);
  for (const char* name : {"1-huge-value.csv", "2-huge-instance.csv", "4-bad-lines.csv"}) {
    EXPECT_TRUE(fs::exists(in_error(name))) << name;
  }
  ASSERT_TRUE(fs::exists(in_swap("3-huge-note.csv")));
  EXPECT_EQ(compare_with_copy({in_swap("3-huge-note.csv")}), "1 1 0 0");
  e2e::Connection db(conninfo_);
  EXPECT_EQ(
      db.query_value("SELECT max(octet_length(instance_id)) < 300 FROM tarvo_upload_ledger").value_or("?"),
      "t");
}

}  // namespace
