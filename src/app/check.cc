/*
 * Decides for each named CSV file whether it would be uploaded, and prints the verdicts. run takes
 * the local time once and passes every path to judge, which fills a Verdict in stages: name,
 * opening, validation, instance, date range. The first stage that fails ends the work through
 * refused, so fields of later stages keep their defaults. The finished Verdict goes to render_text
 * or render_json, and its outcome also feeds the exit status.
 */
#include "app/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/status.h"
#include "directory/csv_directory.h"
#include "upload/upload.h"

namespace tarvo::check {
namespace {

namespace fs = std::filesystem;
using Outcome = Verdict::Outcome;

// The directory of `path`, open for openat, closed on destruction.
struct DirFd {
  int fd = -1;
  // A bare file name such as "a.csv" has an empty parent path, which open would reject, so "."
  // stands in for it.
  explicit DirFd(const fs::path& path)
      : fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
};

// Returns the caller's own verdict so that judge can refuse in one statement; whatever was filled
// in before stays in it.
Verdict& refused(Verdict& verdict, Outcome outcome, std::string problem) {
  verdict.outcome = outcome;
  verdict.problems.push_back(std::move(problem));
  return verdict;
}

// RowsInFuture when the file's latest row lies past `now` plus the tolerance,
// as the daemon's check against the server's clock says it.
std::optional<TarvoError> in_future(const TimeRange& range, const Timestamp& now, std::uint32_t tolerance_minutes) {
  if (tolerance_minutes == 0) return std::nullopt;
  // With now at 1000 seconds and a tolerance of 2 minutes the limit is 1120, and a latest row
  // exactly at 1120 still passes.
  const Timestamp limit{.seconds = now.seconds + std::int64_t{tolerance_minutes} * 60, .nanos = 0};
  if (range.latest <= limit) return std::nullopt;
  return TarvoError(err::RowsInFuture{.latest = render_timestamp(range.latest), .limit = render_timestamp(limit)});
}

}  // namespace

Timestamp local_now() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // timegm reads the local calendar fields as if they were UTC. At 14:00 in a zone two hours ahead
  // of UTC the result is therefore 7200 seconds more than time() gave.
  return {.seconds = ::timegm(&local), .nanos = 0};
}

Verdict judge(const std::string& path, const UploadSettings& settings, const Timestamp& now) {
  Verdict verdict{.file = path};
  const fs::path named(path);
  if (directory::hidden(named.filename().string())) {
    return refused(verdict, Outcome::kSkip, "a name that begins with a dot is never uploaded");
  }
  const DirFd dir(named.parent_path());
  // errno is read before any other system call can replace the reason open failed.
  if (dir.fd < 0) return refused(verdict, Outcome::kError, "Failed to read csv: " + pelk::IoError(errno).message());
  auto file = directory::open_input(dir.fd, named.filename().string(), named);
  if (!file) {
    if (file.error().kind == directory::OpenFailure::Kind::kNotAFile) {
      return refused(verdict, Outcome::kSkip, tarvo::quoted(path) + " is not a file, skipping");
    }
    const pelk::IoError cause = file.error().kind == directory::OpenFailure::Kind::kGone ? pelk::IoError(ENOENT)
                                                                                          : file.error().error;
    return refused(verdict, Outcome::kError, "Failed to read csv: " + cause.message());
  }
  const auto& fields = settings.pelk.table.fields;
  pelk::csv::FileSummary summary;
  auto valid = pelk::csv::validate(*file, fields, summary_columns(fields), summary, settings.pelk);
  // Set before the result is looked at, so a file that fails validation still reports the records
  // counted in the summary.
  verdict.rows = summary.records;
  if (!valid) return refused(verdict, Outcome::kError, validation_failure_text(valid.error()));
  auto instance = check_instance(*file, summary, fields, settings, verdict.instance);
  if (!instance) return refused(verdict, Outcome::kError, "Failed csv upload: " + error_report(instance.error()));
  // Without a range there is nothing to compare with the clock: from and to stay unset and the
  // file can still be uploaded.
  if (const std::optional<TimeRange> range = validated_range(summary, *instance)) {
    verdict.from = render_timestamp(range->earliest);
    verdict.to = render_timestamp(range->latest);
    // from and to are already filled in here, so the JSON of a file refused for its dates still
    // shows them.
    if (auto ahead = in_future(*range, now, settings.future_tolerance)) {
      return refused(verdict, Outcome::kError, "Failed csv upload: " + error_report(*ahead));
    }
  }
  verdict.outcome = Outcome::kUpload;
  return verdict;
}

std::string render_text(const Verdict& v) {
  const std::string file = tarvo::quoted(v.file);
  switch (v.outcome) {
    case Outcome::kUpload:
      return fmt::format("{}: would be uploaded as instance {}, {} rows, from {} to {}", file,
                         tarvo::quoted(v.instance.value_or("")), v.rows, v.from.value_or("?"), v.to.value_or("?"));
    case Outcome::kSkip:
      return fmt::format("{}: would stay where it is: {}", file, fmt::join(v.problems, "; "));
    case Outcome::kError:
      break;
  }
  return fmt::format("{}: would go to tarvo_error: {}", file, fmt::join(v.problems, "; "));
}

std::string render_json(const Verdict& v) {
  using status::json_text;
  const auto or_null = [](const std::optional<std::string>& text) { return text ? json_text(*text) : "null"; };
  std::string problems;
  // The comma goes before every element but the first; with no problems the array is written as
  // [].
  for (const std::string& p : v.problems) problems += (problems.empty() ? "" : ",") + json_text(p);
  const char* outcome = v.outcome == Outcome::kUpload ? "upload" : v.outcome == Outcome::kSkip ? "skip" : "error";
  // Doubled braces are literal ones in a fmt format. The outcome is quoted here because it is one
  // of three fixed words, while the other strings get their quotes from json_text, which lets a
  // missing value be a bare null.
  return fmt::format(R"({{"file":{},"uploaded":{},"outcome":"{}","instance":{},"rows":{},"from":{},"to":{},"problems":[{}]}})",
                     json_text(v.file), v.outcome == Outcome::kUpload, outcome, or_null(v.instance), v.rows,
                     or_null(v.from), or_null(v.to), problems);
}

int run(const std::vector<std::string>& files, const UploadSettings& settings, bool json) {
  warn_dialect_differences(settings.pelk);
  const Timestamp now = local_now();
  bool all = true;
  for (const std::string& path : files) {
    const Verdict verdict = judge(path, settings, now);
    // judge has already run by this point, so an earlier refusal does not stop later files from
    // being judged. A skipped file also turns the exit status to 1.
    all = all && verdict.outcome == Outcome::kUpload;
    std::cout << (json ? render_json(verdict) : render_text(verdict)) << '\n' << std::flush;
  }
  return all ? 0 : 1;
}

}  // namespace tarvo::check
