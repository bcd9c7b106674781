#!/usr/bin/env bash
# Loads the same metrics-shaped CSV into one indexed table of a throw-away
# PostgreSQL 15 cluster (durable settings, wal_level replica), once with
# `TRUNCATE; COPY` in one transaction and once with
# `pelk load --connection --replace`, and prints both side by side.
#
#   bench/compare_table_load.sh [ROWS] [options]   ROWS defaults to 4000000
#     --cpus N        CPUs to pin the run to, 0..N-1 (default 2)
#     --build DIR     build directory holding pelk/pelk (default: build)
#     --threads N     pelk worker threads (default: 2, one per core here)
#     --chunk-size N  records per batch handed to a worker (default: 1000)
#     --no-index      the table without its index on (metric_dt, metric_name)
#     --runs N        N rounds of both, medians reported (default: 1)
#     --keep          keep the work directory (CSV, cluster) for inspection
#
# Each round replaces the rows the other loader left, so both do the same
# work: empty the table, load, keep the index current, commit. pelk's time
# includes what COPY does not do: WAL-logging every page (a full-page image
# each) and ANALYZE; its final line splits writing from taking into use.
# Prints wall times, rows per second, the ratio and the WAL each wrote.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_pin_cpus "$@"
cd "$(dirname "$0")/.."

rows="" build=build threads=2 chunk_size=1000 index=1 keep=0 runs=1
while (($#)); do
  case "$1" in
    --build) build=$2; shift ;;
    --threads) threads=$2; shift ;;
    --chunk-size) chunk_size=$2; shift ;;
    --no-index) index=0 ;;
    --keep) keep=1 ;;
    --runs) runs=$2; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) rows=$1 ;;
  esac
  shift
done
rows=${rows:-4000000}
require_built pelk "$build/pelk/pelk"

bench_work pelk-table-bench

bench_metrics_csv "$rows"
bench_durable_cluster
wal_mb() { python3 -c "print(f'{($2 - $1) / 1048576:.0f}')"; }
lsn_bytes() { sql "SELECT pg_current_wal_lsn() - '0/0'"; }

sql "CREATE TABLE m ($metrics_columns)"
((index)) && sql "CREATE INDEX m_dt_name ON m (metric_dt, metric_name)"
cat >"$work/pelk.yml" <<YML
general:
  threads: $threads
  chunk_size: $chunk_size
data_source:
  csv:
    delimiter: ","
table:
  name: m
$(metrics_fields)
YML
chmod 0644 "$work/pelk.yml"
conninfo="host=$PGHOST port=$PGPORT user=$PGUSER dbname=$PGDATABASE"

copy_times=() pelk_times=() copy_wal=() pelk_wal=()
for ((r = 1; r <= runs; r++)); do
  echo "== round $r: TRUNCATE + COPY"
  sql "CHECKPOINT"
  w0=$(lsn_bytes) t0=$(now)
  psql -X -q -v ON_ERROR_STOP=1 -c "BEGIN" -c "TRUNCATE m" \
    -c "COPY m FROM '$work/metrics.csv' WITH (FORMAT csv, HEADER true)" -c "COMMIT"
  t1=$(now) w1=$(lsn_bytes)
  copy_times+=("$(elapsed "$t0" "$t1")") copy_wal+=("$(wal_mb "$w0" "$w1")")

  echo "== round $r: pelk load --connection --replace ($threads worker threads, chunk_size $chunk_size)"
  sql "CHECKPOINT"
  sync
  w0=$(lsn_bytes) t0=$(now)
  as_owner "$pelk" load --config "$work/pelk.yml" --input "$work/metrics.csv" --connection "$conninfo" \
    --replace 2>"$work/pelk.err" || { cat "$work/pelk.err" >&2; exit 1; }
  t1=$(now) w1=$(lsn_bytes)
  cat "$work/pelk.err"
  pelk_times+=("$(elapsed "$t0" "$t1")") pelk_wal+=("$(wal_mb "$w0" "$w1")")
  loaded=$(sql "SELECT count(*) FROM m")
  [[ "$loaded" == "$rows" ]] || { echo "compare_table_load: $loaded rows in m, not $rows" >&2; exit 1; }
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
copy_s=$(median "${copy_times[@]}")
pelk_s=$(median "${pelk_times[@]}")
echo
echo "$bench_cpus_note"
if ((runs > 1)); then
  echo "per round: COPY ${copy_times[*]} s; pelk ${pelk_times[*]} s; medians below"
fi
printf '%-34s %10s s  %14s rows/s  %6s MB of WAL\n' "TRUNCATE + COPY" "$copy_s" "$(per_second "$rows" "$copy_s")" \
  "$(median "${copy_wal[@]}")"
printf '%-34s %10s s  %14s rows/s  %6s MB of WAL\n' "pelk load --connection --replace" "$pelk_s" \
  "$(per_second "$rows" "$pelk_s")" "$(median "${pelk_wal[@]}")"
printf '%-34s %10sx\n' "pelk speed-up over COPY" "$(python3 -c "print(f'{$copy_s / $pelk_s:.2f}')")"
