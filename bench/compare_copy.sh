#!/usr/bin/env bash
# Loads the same metrics-shaped CSV with COPY and with `pelk load`, on one
# throw-away PostgreSQL 15 cluster, and prints both times side by side.
#
#   bench/compare_copy.sh [ROWS] [options]      ROWS defaults to 4000000
#     --cpus N        CPUs to pin the run to, 0..N-1 (default 2)
#     --build DIR     build directory holding pelk/pelk (default: build)
#     --threads N     pelk worker threads (default: the configuration's own
#                     default, as users run it)
#     --chunk-size N  records per chunk (default: the configuration's own)
#     --verify        also compare both tables row by row (EXCEPT ALL both ways)
#     --big           load past the first 1 GB segment file (12 million rows
#                     unless ROWS is given) and let the server read every row back
#     --runs N        interleaved runs, each loading fresh tables with both
#                     loaders (COPY first in odd runs, pelk first in even
#                     ones); medians are reported (default: 3)
#     --keep          keep the work directory (CSV, cluster) for inspection
#
# Prints for each loader the median wall time and rows per second, the ratio,
# pelk's final flush to stable storage on its own, pelk's CPU time (user +
# system, less sensitive to other load on the machine than the wall time),
# its peak resident memory, and the load average before and after.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_pin_cpus "$@"
cd "$(dirname "$0")/.."

rows="" build=build threads="" chunk_size="" verify=0 big=0 keep=0 runs=3
while (($#)); do
  case "$1" in
    --build) build=$2; shift ;;
    --threads) threads=$2; shift ;;
    --chunk-size) chunk_size=$2; shift ;;
    --verify) verify=1 ;;
    --big) big=1 ;;
    --keep) keep=1 ;;
    --runs) runs=$2; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) rows=$1 ;;
  esac
  shift
done
if [[ -z "$rows" ]]; then rows=$((big ? 12000000 : 4000000)); fi
require_built pelk "$build/pelk/pelk"

bench_work pelk-bench

bench_metrics_csv "$rows"
bench_durable_cluster

columns=$metrics_columns
general="  checksum: true"
[[ -n "$threads" ]] && general+=$'\n'"  threads: $threads"
[[ -n "$chunk_size" ]] && general+=$'\n'"  chunk_size: $chunk_size"
settings="threads ${threads:-default}, chunk_size ${chunk_size:-default}"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
copy_times=() pelk_times=() flush_times=() cpu_times=() rss_kbs=()

run_copy() {
  local r=$1 t0 t1
  echo "== run $r: COPY"
  sql "CHECKPOINT"
  t0=$(now)
  sql "COPY m_copy_$r FROM '$work/metrics.csv' WITH (FORMAT csv, HEADER true)"
  t1=$(now)
  copy_times+=("$(elapsed "$t0" "$t1")")
}

run_pelk() {
  local r=$1 relpath=$2 t0 t1
  echo "== run $r: pelk load ($settings)"
  # /usr/bin/time writes its report as the server's OS user.
  : >"$work/time.txt"
  if [[ $(id -u) -eq 0 ]]; then chown postgres "$work/time.txt"; fi
  sql "CHECKPOINT"
  sync
  t0=$(now)
  as_owner /usr/bin/time -v -o "$work/time.txt" "$pelk" load --config "$work/pelk.yml" --input "$work/metrics.csv" \
    --output "$PGDATA/$(dirname "$relpath")" --stats 2>"$work/pelk.err"
  t1=$(now)
  pelk_times+=("$(elapsed "$t0" "$t1")")
  cat "$work/pelk.err"
  flush_times+=("$(sed -n 's/.*of which \([0-9.]*\) s flushing.*/\1/p' "$work/pelk.err")")
  cpu_times+=("$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$work/time.txt")")
  rss_kbs+=("$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")")
}

# One run: COPY into m_copy_R, pelk into m_pelk_R (fresh, empty tables), in
# alternating order so that neither always runs on the warmer cache.
one_run() {
  local r=$1 relpath toast
  sql "CREATE TABLE m_copy_$r ($columns); CREATE TABLE m_pelk_$r ($columns)"
  relpath=$(sql "SELECT pg_relation_filepath('m_pelk_$r')")
  toast=$(sql "SELECT reltoastrelid FROM pg_class WHERE oid = 'm_pelk_$r'::regclass")
  cat >"$work/pelk.yml" <<YML
general:
$general
data_source:
  csv:
    delimiter: ","
output:
  oid: $(basename "$relpath")
  toast_oid: $toast
table:
  name: m_pelk_$r
$(metrics_fields)
YML
  chmod 0644 "$work/pelk.yml"
  if ((r % 2)); then
    run_copy "$r"
    run_pelk "$r" "$relpath"
  else
    run_pelk "$r" "$relpath"
    run_copy "$r"
  fi
  last_relpath=$relpath
}
for ((r = 1; r <= runs; r++)); do one_run "$r"; done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
copy_s=$(median "${copy_times[@]}")
pelk_s=$(median "${pelk_times[@]}")
flush_s=$(median "${flush_times[@]}")
cpu_s=$(median "${cpu_times[@]}")
rss_kb=$(printf '%s\n' "${rss_kbs[@]}" | sort -g | tail -1)
relpath=$last_relpath
# The checks look at the last run's tables.
sql "ALTER TABLE m_copy_$runs RENAME TO m_copy; ALTER TABLE m_pelk_$runs RENAME TO m_pelk"

echo "== checking"
copied=$(sql "SELECT count(*) FROM m_copy")
loaded=$(sql "SELECT count(*) FROM m_pelk")
echo "   rows: COPY $copied, pelk $loaded"
[[ "$copied" == "$rows" && "$loaded" == "$rows" ]] || { echo "compare_copy: row counts differ" >&2; exit 1; }
if ((big)); then
  segments=$(ls "$PGDATA/$relpath"* | wc -l)
  echo "   pelk wrote $segments segment file(s) of m_pelk"
  ((segments > 1)) || { echo "compare_copy: --big did not pass the first segment" >&2; exit 1; }
  sums="SELECT count(*), count(tag), sum(count), sum(length(metric_name)), min(metric_dt), max(metric_dt) FROM"
  a=$(sql "$sums m_copy") b=$(sql "$sums m_pelk")
  echo "   every row read back: $b"
  [[ "$a" == "$b" ]] || { echo "compare_copy: read-back differs: $a vs $b" >&2; exit 1; }
fi
if ((verify)); then
  diff=$(sql "SELECT (SELECT count(*) FROM (TABLE m_copy EXCEPT ALL TABLE m_pelk) a) +
                     (SELECT count(*) FROM (TABLE m_pelk EXCEPT ALL TABLE m_copy) b)")
  echo "   rows that differ: $diff"
  [[ "$diff" == 0 ]] || exit 1
fi

echo
echo "$bench_cpus_note"
echo "pelk settings: $settings; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((runs > 1)); then
  echo "per run: COPY ${copy_times[*]} s; pelk ${pelk_times[*]} s; medians below"
fi
printf '%-28s %10s s  %14s rows/s\n' "COPY" "$copy_s" "$(per_second "$rows" "$copy_s")"
printf '%-28s %10s s  %14s rows/s\n' "pelk load" "$pelk_s" "$(per_second "$rows" "$pelk_s")"
printf '%-28s %10s s\n' "  of which final flush" "$flush_s"
printf '%-28s %10s s\n' "pelk CPU time (user+sys)" "$cpu_s"
printf '%-28s %10sx\n' "pelk speed-up over COPY" "$(python3 -c "print(f'{$copy_s / $pelk_s:.2f}')")"
printf '%-28s %10s MB\n' "pelk peak resident memory" "$(python3 -c "print(f'{$rss_kb / 1024:.1f}')")"
