// Field parsing on metrics-shaped data: one field of each common kind, and
// whole rows of (text, timestamp, varchar(64), double, bigint, nullable text).
// Every iteration parses a different value from a small pool, so branch
// predictors do not learn a single text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pelk/field.h"

namespace {

using namespace pelk;

// The power of two lets `& (kPool - 1)` stand in for a modulo: index 1024 wraps to 0. With 1000
// the mask 999 would lack bits 8 and 16, so entries 8 to 31 would never be picked.
constexpr std::size_t kPool = 1024;  // a power of two

FieldDescription column(std::string name, PgType type, bool not_null = true) {
  return FieldDescription{.name = std::move(name), .type = std::move(type), .not_null = not_null};
}

// The fixed seed gives every run the same texts, so timings stay comparable between runs.
std::vector<std::string> pool(const std::function<std::string(std::mt19937_64&)>& make) {
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kPool; ++i) out.push_back(make(rng));
  return out;
}

// The parse result is not inspected, so the texts must fit `col`; otherwise the loop times the
// error path.
void run_field(benchmark::State& state, const FieldDescription& col, const std::vector<std::string>& texts) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = parse_field(texts[i++ & (kPool - 1)], false, col);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FieldBigInt(benchmark::State& state) {
  // Static, because the library may call a benchmark function several times while it settles the
  // iteration count; the pool is built once. Values reach 9,999,999,999, beyond 32 bits.
  static const auto texts = pool([](auto& rng) { return std::to_string(rng() % 10'000'000'000ULL); });
  run_field(state, column("n", PgType::simple(PgKind::BigInt)), texts);
}
BENCHMARK(BM_FieldBigInt);

void BM_FieldInteger(benchmark::State& state) {
  // The cast comes before the subtraction, so a draw of 0 gives -1000000 instead of wrapping
  // around as unsigned; the range is -1000000 to 999999.
  static const auto texts =
      pool([](auto& rng) { return std::to_string(static_cast<std::int32_t>(rng() % 2000000) - 1000000); });
  run_field(state, column("n", PgType::simple(PgKind::Integer)), texts);
}
BENCHMARK(BM_FieldInteger);

void BM_FieldDouble(benchmark::State& state) {
  static const auto texts = pool([](auto& rng) {
    // The inner braces take the precision from the second argument, 0 to 6 digits: 123.456 with
    // precision 2 becomes "123.46".
    return fmt::format("{:.{}f}", std::uniform_real_distribution<double>(0, 1e6)(rng), rng() % 7);
  });
  run_field(state, column("v", PgType::simple(PgKind::DoublePrecision)), texts);
}
BENCHMARK(BM_FieldDouble);

void BM_FieldNumeric(benchmark::State& state) {
  static const auto texts =
      pool([](auto& rng) { return fmt::format("{}.{:02}", rng() % 1000000, rng() % 100); });
  run_field(state, column("v", PgType::simple(PgKind::Numeric)), texts);
}
BENCHMARK(BM_FieldNumeric);

void BM_FieldNumeric12_2(benchmark::State& state) {
  // Three fraction digits, one more than the column's scale of 2. Even 999999.999 rounded up to
  // 1000000.00 needs only 9 of the 12 digits.
  static const auto texts =
      pool([](auto& rng) { return fmt::format("{}.{:03}", rng() % 1000000, rng() % 1000); });
  run_field(state, column("v", PgType::numeric(12, 2)), texts);
}
BENCHMARK(BM_FieldNumeric12_2);

void BM_FieldText(benchmark::State& state) {
  static const auto texts =
      pool([](auto& rng) { return fmt::format("host-{:04}.dc{}.example.org", rng() % 10000, rng() % 9); });
  run_field(state, column("t", PgType::simple(PgKind::Text)), texts);
}
BENCHMARK(BM_FieldText);

void BM_FieldVarchar64(benchmark::State& state) {
  // At most 18 characters, so no text reaches the limit of 64.
  static const auto texts =
      pool([](auto& rng) { return fmt::format("cpu.load.{}.core{:02}", rng() % 100, rng() % 64); });
  run_field(state, column("t", PgType::varchar_n(64)), texts);
}
BENCHMARK(BM_FieldVarchar64);

void BM_FieldTimestamp(benchmark::State& state) {
  static const auto texts = pool([](auto& rng) {
    // Years run from 2010 to 2029, and days stop at 28 so that every month has them.
    return fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}", 10 + rng() % 20, 1 + rng() % 12,
                       1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60);
  });
  run_field(state, column("ts", PgType::dated(PgKind::Timestamp, std::string(kDefaultTimestampFormat))),
            texts);
}
BENCHMARK(BM_FieldTimestamp);

// A metrics row: (metric text, metric_dt timestamp, host varchar(64), value
// double, count bigint, note text nullable, empty in most rows).
struct Row {
  // In the order of `columns` in BM_MetricsRow, which pairs the two by index.
  std::array<std::string, 6> fields;
};

void BM_MetricsRow(benchmark::State& state) {
  static const std::array<FieldDescription, 6> columns = {
      column("metric", PgType::simple(PgKind::Text)),
      column("metric_dt", PgType::dated(PgKind::Timestamp, std::string(kDefaultTimestampFormat))),
      column("host", PgType::varchar_n(64)),
      column("value", PgType::simple(PgKind::DoublePrecision)),
      column("count", PgType::simple(PgKind::BigInt)),
      column("note", PgType::simple(PgKind::Text), false),
  };
  static const std::vector<Row> rows = [] {
    std::mt19937_64 rng(7);
    std::vector<Row> out;
    for (std::size_t i = 0; i < kPool; ++i) {
      out.push_back(Row{{fmt::format("cpu.load.core{:02}", rng() % 64),
                         fmt::format("2024-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", 1 + rng() % 12,
                                     1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60, rng() % 1000),
                         fmt::format("host-{:04}.example.org", rng() % 10000),
                         fmt::format("{:.4f}", std::uniform_real_distribution<double>(0, 100)(rng)),
                         std::to_string(rng() % 100000000), rng() % 8 == 0 ? "restarted" : ""}});
    }
    return out;
  }();
  // Arg 0 times parsing alone; arg 1 also lays the values out in `tuple`.
  const bool encode = state.range(0) != 0;
  // Must hold the largest row with its padding, since the writes below are not checked against its
  // size.
  std::array<std::byte, 512> tuple{};
  std::size_t i = 0;
  for (auto _ : state) {
    const Row& row = rows[i++ & (kPool - 1)];
    std::size_t offset = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto r = parse_field(row.fields[c], false, columns[c]);
      // A failed parse or an empty optional takes no space in the tuple.
      if (encode && r && *r) {
        const DatumLayout layout = datum_layout(**r);
        // Rounds up to the next multiple of the alignment, which must be a power of two: offset 13
        // with alignment 8 gives 20 & ~7 = 16.
        offset = (offset + layout.align - 1) & ~std::size_t{layout.align - 1u};
        write_datum(**r, tuple.data() + offset);
        offset += layout.size;
      }
      benchmark::DoNotOptimize(r);
    }
    // Keeps the compiler from dropping the datum writes, whose bytes nothing else reads.
    benchmark::DoNotOptimize(tuple);
  }
  // An item here is a whole row of six fields, not one field as in run_field.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(encode ? "parse + datum" : "parse only");
}
BENCHMARK(BM_MetricsRow)->Arg(0)->Arg(1);

}  // namespace
