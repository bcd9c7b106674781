/*
 * Keeps the process's running figures in atomics and renders them as Prometheus text. Writers add
 * to or overwrite single atomics; render() loads them one at a time and appends them to one string
 * through Writer. Durations and times are held as whole nanoseconds and become seconds only on
 * output. The values of Outcome and Step serve as indexes into both the counter arrays and the
 * name tables, so those orders have to stay in step.
 */
#include "base/metrics.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "tarvo/version.h"

namespace tarvo::metrics {
namespace {

// Atomicity is enough here: no figure guards other memory, so no order between them is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Indexed by the value of Outcome. A new enumerator needs its name at the same position and a
// higher kOutcomes; a missing name would compile and render as an empty label.
constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {"attached", "failed", "deferred", "duplicate"};
// Indexed by the value of Step in the same way: kTimeRange is 4, and so is the position of
// "time_range".
constexpr std::array<std::string_view, kSteps> kStepNames = {"validation", "chunk",           "load",   "flush",
                                                             "time_range", "attach_function", "attach", "move"};

// A negative duration counts as 0; cast to unsigned, -1 ns would add about 1.8e19 to a counter.
std::uint64_t nanos(Duration d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }
std::int64_t since_epoch(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
double seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

// Appends one metric family: its HELP and TYPE lines, then the samples.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Has to come before the family's samples. The help text is written unescaped, so it must not
  // hold a line feed.
  Writer& family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    return *this;
  }
  template <class T>
  Writer& sample(std::string_view name, std::string_view labels, T value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      // The doubled braces are literal ones around the labels: name `x`, labels `a="b"` and value
      // 3 give `x{a="b"} 3`. Label values must arrive already escaped.
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
    return *this;
  }
  template <class T>
  Writer& single(std::string_view name, std::string_view type, std::string_view help, T value) {
    return family(name, type, help).sample(name, "", value);
  }

 private:
  // Not owned: the string has to outlive the Writer.
  std::string& out_;
};

}  // namespace

void Registry::file(Outcome outcome) { files_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed); }

// Does not count the file itself; file(Outcome::kAttached) is a separate call.
void Registry::attached(std::uint64_t rows, std::uint64_t bytes, Duration whole, WallClock::time_point when) {
  rows_.fetch_add(rows, kRelaxed);
  bytes_.fetch_add(bytes, kRelaxed);
  const double secs = seconds(nanos(whole));
  // Finds the first bound that is not below the time, so bounds are inclusive: 0.5 s lands in slot
  // 2, 0.7 s in slot 3 (bound 1), and anything above 300 s in slot 11, the +Inf one.
  std::size_t bucket = 0;
  while (bucket < kUploadBuckets.size() && secs > kUploadBuckets[bucket]) ++bucket;
  upload_buckets_[bucket].fetch_add(1, kRelaxed);
  upload_nanos_.fetch_add(nanos(whole), kRelaxed);
  last_attach_nanos_.store(since_epoch(when), kRelaxed);
}

void Registry::step(Step step, Duration time) { step_nanos_[static_cast<std::size_t>(step)].fetch_add(nanos(time), kRelaxed); }

void Registry::last_attach_before_start(WallClock::time_point when) {
  // The exchange succeeds only while the stored time is still 0, so a real attach that came first
  // is kept. The result is ignored because losing is fine.
  std::int64_t none = 0;
  last_attach_nanos_.compare_exchange_strong(none, since_epoch(when), kRelaxed);
}

void Registry::server_up() { server_up_.store(1, kRelaxed); }

void Registry::server_down() {
  // exchange() returns the former state in the same step, so repeated calls count once: from the
  // start, down, down, up, down gives 2 outages (-1 to 0 and 1 to 0).
  if (server_up_.exchange(0, kRelaxed) != 0) outages_.fetch_add(1, kRelaxed);
}

void Registry::waiting(std::uint64_t files, std::optional<WallClock::time_point> oldest) {
  waiting_.store(files, kRelaxed);
  // 0 stands for no waiting file; render() tests for it before it works out an age.
  oldest_waiting_nanos_.store(oldest ? since_epoch(*oldest) : 0, kRelaxed);
}

void Registry::appended_after_upload() { appended_.fetch_add(1, kRelaxed); }

void Registry::partitions(std::int64_t count) { partitions_.store(count, kRelaxed); }
void Registry::merged() { merges_.fetch_add(1, kRelaxed); }
void Registry::dropped() { drops_.fetch_add(1, kRelaxed); }

std::string Registry::render(WallClock::time_point now) const {
  std::string out;
  out.reserve(4096);
  Writer w(out);
  w.family("tarvo_files_total", "counter", "Files handled since the start, by outcome.");
  // Outcomes with a count of 0 are written too, so each series exists from the first scrape.
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    w.sample("tarvo_files_total", fmt::format("outcome=\"{}\"", kOutcomeNames[i]), files_[i].load(kRelaxed));
  }
  w.single("tarvo_rows_total", "counter", "Rows attached since the start.", rows_.load(kRelaxed));
  w.single("tarvo_bytes_total", "counter", "CSV bytes of the files attached since the start.", bytes_.load(kRelaxed));

  w.family("tarvo_upload_duration_seconds", "histogram",
           "Time of a whole upload of an attached file, from opening it to its move into tarvo_swap.");
  // Slots hold their own uploads only, while the format wants each bucket to include the smaller
  // ones: slots 2, 0, 3 are written as 2, 2, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < upload_buckets_.size(); ++i) {
    cumulative += upload_buckets_[i].load(kRelaxed);
    const std::string le = i < kUploadBuckets.size() ? fmt::format("{}", kUploadBuckets[i]) : "+Inf";
    w.sample("tarvo_upload_duration_seconds_bucket", fmt::format("le=\"{}\"", le), cumulative);
  }
  // Loaded after the buckets, so an upload recorded in between can be in the sum and not yet in
  // the count.
  w.sample("tarvo_upload_duration_seconds_sum", "", seconds(upload_nanos_.load(kRelaxed)));
  w.sample("tarvo_upload_duration_seconds_count", "", cumulative);
  w.family("tarvo_upload_step_seconds_total", "counter", "Time spent in each step of the uploads since the start.");
  for (std::size_t i = 0; i < kSteps; ++i) {
    w.sample("tarvo_upload_step_seconds_total", fmt::format("step=\"{}\"", kStepNames[i]),
             seconds(step_nanos_[i].load(kRelaxed)));
  }

  const std::int64_t last = last_attach_nanos_.load(kRelaxed);
  w.single("tarvo_last_attach_timestamp_seconds", "gauge",
           "Unix time of the last attach (of this process, else as the ledger knew it at the start; 0: none).",
           static_cast<double>(last) / 1e9);
  // The starting state -1 is shown as 0 as well.
  w.single("tarvo_server_up", "gauge", "1 while passes reach the server, 0 while uploads wait out an outage.",
           server_up_.load(kRelaxed) == 1 ? 1 : 0);
  w.single("tarvo_outages_total", "counter", "Outages (server or data directory unusable) since the start.",
           outages_.load(kRelaxed));

  const std::int64_t oldest = oldest_waiting_nanos_.load(kRelaxed);
  // The clamp covers a modification time later than `now`: a file 90 s old gives 90, one dated 5 s
  // ahead gives 0 instead of -5.
  const double age = oldest == 0 ? 0.0 : std::max(0.0, static_cast<double>(since_epoch(now) - oldest) / 1e9);
  w.single("tarvo_files_waiting", "gauge", "Regular files in the CSV directory not yet handled, at the start of the running pass or after the last.",
           waiting_.load(kRelaxed));
  w.single("tarvo_oldest_waiting_seconds", "gauge",
           "Age (since its last modification) of the oldest file waiting in the CSV directory; 0 when none waits.",
           age);
  w.single("tarvo_appended_after_upload_total", "counter",
           "Files of tarvo_swap found larger than what was loaded from them (written to after they were taken).",
           appended_.load(kRelaxed));
  w.single("tarvo_partitions", "gauge", "Partitions of metric_archive after the last pass.",
           partitions_.load(kRelaxed));
  w.single("tarvo_compaction_merges_total", "counter", "Periods merged into one partition since the start.",
           merges_.load(kRelaxed));
  w.single("tarvo_retention_drops_total", "counter", "Partitions dropped past retention since the start.",
           drops_.load(kRelaxed));
  // The value is a constant 1; the information is in the labels.
  w.family("tarvo_build_info", "gauge", "The running build: version and source revision.")
      .sample("tarvo_build_info", fmt::format("version=\"{}\",commit=\"{}\"", label_value(kVersion), label_value(kCommit)), 1);
  return out;
}

Registry& registry() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static Registry the_registry;
  return the_registry;
}

std::string label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The backslash is escaped as well, or a literal backslash followed by n would read as a line
    // feed. A raw line feed would end the sample's line early.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarvo::metrics
