// CSV reader throughput on a real file.
//
//   bench/gen_metrics -o /tmp/metrics.csv
//   PELK_BENCH_CSV=/tmp/metrics.csv build/bench/micro_bench --benchmark_filter=Csv
//
// Reports bytes/s (MB/s of input) and records/s.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "pelk/csv.h"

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

BENCHMARK(BM_CsvReadValidationDialect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvReadLoaderDialect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
