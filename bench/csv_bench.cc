// CSV reader and validation pass throughput on a real file.
//
//   bench/gen_metrics -o /tmp/metrics.csv
//   PELK_BENCH_CSV=/tmp/metrics.csv build/bench/micro_bench --benchmark_filter=Csv
//
// Reports bytes/s (MB/s of input) and records/s. The validation pass checks
// the file against the columns bench/gen_metrics writes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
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

// One line of Arg MiB after a header, written to a scratch file: the look
// before a load under a limit above the line (its cost per byte must not grow
// with the line), then the validation under the default limit (which stops
// at the limit).
void BM_CsvLongLine(benchmark::State& state) {
  const std::size_t line = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string path = "/tmp/pelk_bench_long_line.csv";
  {
    std::FILE* out = std::fopen(path.c_str(), "w");
    std::fputs("instance_id,metric_dt,metric_name,value,count,tag\n", out);
    const std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < line; i += block.size()) std::fwrite(block.data(), 1, block.size(), out);
    std::fputs("\n", out);
    std::fclose(out);
  }
  const auto columns = metrics_columns();
  const pelk::csv::SummaryColumns summarise{.instance = 0, .time = 1};
  const bool look = state.range(1) == 0;
  const Dialect dialect =
      loader_dialect(pelk::CsvDataSource{.delimiter = ',', .double_quote = true, .max_record_bytes = std::size_t{1} << 30});
  auto file = pelk::InputFile::open(path);
  for (auto _ : state) {
    pelk::csv::FileSummary summary;
    if (look) {
      benchmark::DoNotOptimize(scan(*file, dialect, columns, summarise));
    } else {
      benchmark::DoNotOptimize(validate(*file, columns, summarise, summary, pelk::Config{}));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line));
  std::remove(path.c_str());
}

BENCHMARK(BM_CsvReadValidationDialect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvReadLoaderDialect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvValidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CsvScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvLongLine)->ArgsProduct({{100, 200, 400}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
