// CSV reader and validation pass throughput on a real file.
//
//   bench/gen_metrics -o /tmp/metrics.csv
//   PELK_BENCH_CSV=/tmp/metrics.csv build/bench/micro_bench --benchmark_filter=Csv
//
// Reports bytes/s (MB/s of input) and records/s. The validation pass checks
// the file against the columns bench/gen_metrics writes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pelk/csv.h"
#include "pelk/types.h"

namespace {

using namespace pelk::csv;

const char* bench_file(benchmark::State& state) {
  const char* path = std::getenv("PELK_BENCH_CSV");
  if (path == nullptr) state.SkipWithError("set PELK_BENCH_CSV to a CSV file (bench/gen_metrics makes one)");
  return path;
}

void read_file(benchmark::State& state, const Dialect& dialect) {
  const char* path = bench_file(state);
  if (path == nullptr) return;
  struct stat st {};
  ::stat(path, &st);
  std::int64_t records = 0;
  CsvRecord record;
  for (auto _ : state) {
    auto reader = Reader::open(path, dialect);
    if (!reader) {
      state.SkipWithError("cannot open the file");
      return;
    }
    for (;;) {
      auto got = reader->read(record);
      if (got && !*got) break;
      ++records;
    }
    benchmark::DoNotOptimize(record.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * st.st_size);
  state.SetItemsProcessed(records);
}

void BM_CsvReadValidationDialect(benchmark::State& state) { read_file(state, validation_dialect()); }
void BM_CsvReadLoaderDialect(benchmark::State& state) {
  read_file(state, loader_dialect(pelk::CsvDataSource{.delimiter = ',', .double_quote = true}));
}

// The table description of bench/gen_metrics files.
std::vector<pelk::FieldDescription> metrics_columns() {
  using pelk::PgKind;
  using pelk::PgType;
  return {
      {.name = "instance_id", .type = PgType::simple(PgKind::Text)},
      {.name = "metric_dt",
       .type = PgType::dated(PgKind::Timestamp, std::string(pelk::kDefaultTimestampFormat))},
      {.name = "metric_name", .type = PgType::simple(PgKind::Text)},
      {.name = "value", .type = PgType::simple(PgKind::DoublePrecision)},
      {.name = "count", .type = PgType::simple(PgKind::BigInt)},
      {.name = "tag", .type = PgType::simple(PgKind::Text), .not_null = false},
  };
}

void BM_CsvValidate(benchmark::State& state) {
  const char* path = bench_file(state);
  if (path == nullptr) return;
  struct stat st {};
  ::stat(path, &st);
  const auto columns = metrics_columns();
  std::int64_t rows = 0;
  {
    auto reader = Reader::open(path, validation_dialect());
    CsvRecord record;
    while (reader) {
      auto got = reader->read(record);
      if (got && !*got) break;
      ++rows;
    }
  }
  // Arg 0: the ordered pass alone; arg 1: first on the worker threads of the
  // default settings. Both sum up the instance and the time, as Tarvo does.
  const pelk::Config defaults;
  const pelk::csv::SummaryColumns summarise{.instance = 0, .time = 1};
  auto file = pelk::InputFile::open(path);
  for (auto _ : state) {
    pelk::csv::FileSummary summary;
    const bool valid = file && (state.range(0) == 0 ? validate(*file, columns, summarise, summary)
                                                    : validate(*file, columns, summarise, summary, defaults))
                                   .has_value();
    if (!valid) {
      state.SkipWithError("the file is not a valid metrics file");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * st.st_size);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rows);
}

// The look before a load (csv::scan) with the instance and time columns of
// bench/gen_metrics files, as Tarvo asks for them.
void BM_CsvScan(benchmark::State& state) {
  const char* path = bench_file(state);
  if (path == nullptr) return;
  struct stat st {};
  ::stat(path, &st);
  const auto columns = metrics_columns();
  const pelk::csv::SummaryColumns summarise{.instance = 0, .time = 1};
  const Dialect dialect = loader_dialect(pelk::CsvDataSource{.delimiter = ',', .double_quote = true});
  auto file = pelk::InputFile::open(path);
  std::int64_t records = 0;
  for (auto _ : state) {
    auto summary = file ? scan(*file, dialect, columns, summarise) : std::nullopt;
    if (!summary) {
      state.SkipWithError("the file is not a metrics file");
      return;
    }
    records += static_cast<std::int64_t>(summary->records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * st.st_size);
  state.SetItemsProcessed(records);
}

BENCHMARK(BM_CsvReadValidationDialect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvReadLoaderDialect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvValidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CsvScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
