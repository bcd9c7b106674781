// Reading date and time fields: the default formats' fast path against the
// general reader on the same texts (the general reader is reached through a
// format that spells the default differently).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "pelk/types.h"
#include "types/datetime.h"

namespace {

using namespace pelk;

// Metrics-like timestamps: recent dates, a fraction on half of them.
std::vector<std::string> timestamps() {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", 2020 + rng() % 6, 1 + rng() % 12,
                                   1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60);
    if (i % 2) text += fmt::format(".{:06}", rng() % 1'000'000);
    out.push_back(std::move(text));
  }
  return out;
}

void read_timestamps(benchmark::State& state, std::string_view format_text) {
  const auto texts = timestamps();
  const auto format = datetime::compile_format(format_text);
  std::size_t i = 0;
  for (auto _ : state) {
    auto value = datetime::parse_timestamp(texts[i++ & 1023], *format);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TimestampFastPath(benchmark::State& state) { read_timestamps(state, kDefaultTimestampFormat); }
void BM_TimestampGeneral(benchmark::State& state) { read_timestamps(state, "%F %T%.f"); }
BENCHMARK(BM_TimestampFastPath);
BENCHMARK(BM_TimestampGeneral);

// The plain-format API: the format string is compared per call.
void BM_TimestampFastPathByText(benchmark::State& state) {
  const auto texts = timestamps();
  std::size_t i = 0;
  for (auto _ : state) {
    auto value = datetime::parse_timestamp(texts[i++ & 1023], kDefaultTimestampFormat);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimestampFastPathByText);

void BM_DateFastPath(benchmark::State& state) {
  const auto format = datetime::compile_format(kDefaultDateFormat);
  for (auto _ : state) {
    auto value = datetime::parse_date("2024-02-29", *format);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DateFastPath);

}  // namespace
