// Tuple building and page filling for a metrics-shaped row, and the page
// checksum. Rows per second are reported as items; ns per row is the inverse.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "pelk/checksum.h"
#include "pelk/page.h"
#include "pelk/tuple.h"

namespace {

using pelk::PgValue;
using pelk::ValueKind;
using pelk::page::RawPage;
using pelk::tuple::Value;

constexpr std::array<std::string_view, 4> kNames = {"cpu.user", "mem.used_bytes", "disk.io.read", "net.rx"};
constexpr std::array<std::string_view, 3> kTags = {"host=db-01", "", "region=eu-north-1,rack=7"};

// instance_id bigint, metric_dt timestamp, metric text, value double precision,
// count bigint, tag text NULL.
void fill_row(std::array<Value, 6>& row, std::int64_t i) {
  row[0] = PgValue{.kind = ValueKind::BigInt, .payload = std::int64_t{42}};
  row[1] = PgValue{.kind = ValueKind::Timestamp, .payload = std::int64_t{757382400000000} + i * 1000000};
  row[2] = PgValue{.kind = ValueKind::Text, .payload = pelk::TextPayload{.bytes = kNames[i % kNames.size()]}};
  row[3] = PgValue{.kind = ValueKind::DoublePrecision, .payload = static_cast<double>(i) * 0.5};
  row[4] = PgValue{.kind = ValueKind::BigInt, .payload = i};
  if (i % 3 == 1) {
    row[5] = std::nullopt;
  } else {
    row[5] = PgValue{.kind = ValueKind::Text, .payload = pelk::TextPayload{.bytes = kTags[i % kTags.size()]}};
  }
}

void BM_TupleLayout(benchmark::State& state) {
  std::array<Value, 6> row;
  std::int64_t i = 0;
  for (auto _ : state) {
    fill_row(row, i++);
    benchmark::DoNotOptimize(pelk::tuple::layout(row, 6));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TupleLayout);

// A page worker's inner loop: refill the row, add it, replace full pages.
void BM_FillPages(benchmark::State& state) {
  std::array<Value, 6> row;
  RawPage page = RawPage::new_page();
  std::int64_t i = 0;
  std::int64_t pages = 0;
  for (auto _ : state) {
    fill_row(row, i++);
    if (!page.add_tuple(row, 6)) {
      page = RawPage::new_page();
      ++pages;
      benchmark::DoNotOptimize(page.add_tuple(row, 6));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows_per_page"] = pages ? static_cast<double>(state.iterations()) / pages : 0;
}
BENCHMARK(BM_FillPages);

// The writer's step per page: stamp the tuple ids and compute the checksum.
void BM_StampAndChecksum(benchmark::State& state) {
  std::array<Value, 6> row;
  RawPage page = RawPage::new_page();
  for (std::int64_t i = 0; page.add_tuple(row, 6); ++i) fill_row(row, i);
  std::uint32_t block = 0;
  for (auto _ : state) {
    page.stamp_tuple_ids(block);
    benchmark::DoNotOptimize(page.compute_checksum(block++));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * pelk::page::kBlockSize);
}
BENCHMARK(BM_StampAndChecksum);

void BM_PageChecksum(benchmark::State& state) {
  RawPage page = RawPage::new_page();
  for (std::size_t i = 24; i < pelk::page::kBlockSize; ++i) page.bytes()[i] = static_cast<std::byte>(i * 7);
  std::uint32_t block = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pelk::page::page_checksum(page.bytes(), block++));
  state.SetBytesProcessed(state.iterations() * pelk::page::kBlockSize);
}
BENCHMARK(BM_PageChecksum);

}  // namespace
