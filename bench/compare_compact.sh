#!/usr/bin/env bash
# Compaction: thousands of small files uploaded by `tarvo load` (one
# partition each), then merged by `tarvo compact` into one partition per
# instance and day (the partitions' rows copied out by the server in binary
# and written as pages), against building the same merged tables with INSERT
# ... SELECT from the same chunks; and the planning time of a query pruned to
# one instance and one hour, and of a count over the whole archive, before
# and after. One throw-away cluster with the server's durable defaults.
#
# The uploaded database is kept as a template; every run works on a fresh
# copy of it, the two ways taking turns (SQL, tarvo, SQL, tarvo, ...), and
# the medians are compared.
#
#   bench/compare_compact.sh [options]
#     --instances N   instances (default 4)
#     --days N        days per instance (default 3)
#     --files N       files per instance and day (default 200)
#     --rows N        rows per file (default 500)
#     --runs N        runs of each way (default 3)
#     --build DIR     build directory holding src/tarvo (default: build)
#     --keep          keep the work directory (CSV, cluster) for inspection
#
# Defaults: 2400 files, 1.2 M rows, 12 merged partitions. Checks that the
# archive holds the same rows after compaction (EXCEPT ALL both ways).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

instances=4 days=3 files=200 rows=500 runs=3 build=build keep=0
while (($#)); do
  case "$1" in
    --instances) instances=$2; shift ;;
    --days) days=$2; shift ;;
    --files) files=$2; shift ;;
    --rows) rows=$2; shift ;;
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
# shellcheck source=bench/common.sh
. bench/common.sh
require_built tarvo_bin "$build/src/tarvo"
bench_work tarvo-compact-bench
total_files=$((instances * days * files))
total_rows=$((total_files * rows))

# One instance's rows of all its days, evenly spread, cut into files of
# $rows rows (each with the header).
echo "== generating $total_files files of $rows rows ($total_rows rows)"
mkdir -p "$work/csv" "$work/bin"
install -m 0755 "$tarvo_bin" "$work/bin/tarvo"
step_ms=$((86400000 / (files * rows)))
for ((i = 1; i <= instances; i++)); do
  bench/gen_metrics $((days * files * rows)) --instance "inst-$i" --start "2024-01-01 00:00:00" \
    --step-ms "$step_ms" --seed "$i" |
    awk -v dir="$work/csv" -v rows="$rows" -v inst="inst-$i" '
      NR == 1 { header = $0; next }
      (NR - 2) % rows == 0 { if (out) close(out); out = sprintf("%s/%s-%06d.csv", dir, inst, (NR - 2) / rows);
                             print header > out }
      { print > out }'
done
chmod -R a+rX "$work/csv"
if [[ $(id -u) -eq 0 ]]; then chown -R postgres "$work/csv"; fi

PG_CLUSTER_DURABLE=1 PG_CLUSTER_SETTINGS="max_locks_per_transaction = 256" \
  PG_CLUSTER_BUILD=$(realpath "$build") scripts/pg-cluster start "$work/cluster" >/dev/null
# shellcheck disable=SC1091
source "$work/cluster/env"
export PGHOST PGPORT PGUSER PGDATABASE
bench_pelk_config "$work/pelk.yml" "  checksum: true"
config() { bench_tarvo_config "compact_period: $1"; }
# As the server's OS user; setpriv execs tarvo in place, so $! is its PID.
as_owner_exec=()
if [[ $(id -u) -eq 0 ]]; then as_owner_exec=(setpriv --reuid=postgres --regid=postgres --init-groups --); fi
run_tarvo() { (cd / && exec "${as_owner_exec[@]}" "$work/bin/tarvo" "$@"); }

echo "== uploading them with tarvo load (compaction off)"
config off
t0=$(now)
(cd / && exec "${as_owner_exec[@]}" "$work/bin/tarvo" load -c "$work/config.yml") >>"$work/tarvo.log" 2>&1 &
tarvo_pid=$!
until [[ $(find "$work/csv" -maxdepth 1 -name '*.csv' | wc -l) -eq 0 ]]; do
  kill -0 "$tarvo_pid" 2>/dev/null || { cat "$work/tarvo.log"; exit 1; }
  sleep 0.5
done
kill -TERM "$tarvo_pid"
wait "$tarvo_pid" || true
echo "   $(elapsed "$t0" "$(now)") s; $(sql "SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass") partitions"

# plan_ms SQL [DB]: the median planning time of 5 runs (after one warm-up).
plan_ms() {
  local i times=()
  PGDATABASE=${2:-postgres} sql "EXPLAIN $1" >/dev/null
  for ((i = 0; i < 5; i++)); do
    times+=("$(PGDATABASE=${2:-postgres} sql "EXPLAIN (SUMMARY ON) $1" | sed -n 's/^Planning Time: \([0-9.]*\) ms$/\1/p')")
  done
  printf '%s\n' "${times[@]}" | median
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
pruned="SELECT count(*), avg(value) FROM metric_archive WHERE instance_id = 'inst-1'
          AND metric_dt >= '2024-01-02 10:00' AND metric_dt < '2024-01-02 11:00'"
everything="SELECT count(*) FROM metric_archive"
pruned_before=$(plan_ms "$pruned")
everything_before=$(plan_ms "$everything")
sql "CREATE TABLE snapshot AS SELECT * FROM metric_archive"
# The uploaded database becomes the template of every run's copy.
sql "CHECKPOINT"
PGDATABASE=template1 sql "CREATE DATABASE uploaded TEMPLATE postgres STRATEGY file_copy"

# fresh NAME: a copy of the uploaded database.
fresh() {
  PGDATABASE=template1 sql "DROP DATABASE IF EXISTS $1"
  PGDATABASE=template1 sql "CREATE DATABASE $1 TEMPLATE uploaded STRATEGY file_copy"
  sql "CHECKPOINT"
}

# sql_run DB: INSERT ... SELECT of the same chunks into one table per instance and day.
sql_run() {
  local i d
  for ((i = 1; i <= instances; i++)); do
    for ((d = 0; d < days; d++)); do
      PGDATABASE=$1 sql "CREATE TABLE merged_by_sql_${i}_$d ($metrics_columns);
         INSERT INTO merged_by_sql_${i}_$d SELECT * FROM metric_archive WHERE instance_id = 'inst-$i'
           AND metric_dt >= timestamp '2024-01-01' + interval '$d days'
           AND metric_dt < timestamp '2024-01-01' + interval '$((d + 1)) days'"
    done
  done
}

sql_times=() compact_times=()
for ((run = 1; run <= runs; run++)); do
  echo "== run $run of $runs: INSERT ... SELECT of the same chunks into one table per instance and day"
  fresh by_sql
  t0=$(now)
  sql_run by_sql
  sql_times+=("$(elapsed "$t0" "$(now)")")
  PGDATABASE=template1 sql "DROP DATABASE by_sql"

  echo "== run $run of $runs: tarvo compact"
  fresh by_tarvo
  bench_tarvo_config "compact_period: 1d"
  sed -i 's/dbname=postgres/dbname=by_tarvo/' "$work/config.yml"
  t0=$(now)
  run_tarvo compact -v -c "$work/config.yml" >"$work/compact-$run.log" 2>&1 || { cat "$work/compact-$run.log"; exit 1; }
  compact_times+=("$(elapsed "$t0" "$(now)")")
  echo "   SQL ${sql_times[-1]} s, tarvo ${compact_times[-1]} s"
  if ((run < runs)); then PGDATABASE=template1 sql "DROP DATABASE by_tarvo"; fi
done
sql_s=$(printf '%s\n' "${sql_times[@]}" | median)
compact_s=$(printf '%s\n' "${compact_times[@]}" | median)
log="$work/compact-$runs.log"
merges=$(grep -c 'Merged' "$log" || true)
partitions_after=$(PGDATABASE=by_tarvo sql "SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass")
pruned_after=$(plan_ms "$pruned" by_tarvo)
everything_after=$(plan_ms "$everything" by_tarvo)

echo "== checking"
diff=$(PGDATABASE=by_tarvo sql "SELECT (SELECT count(*) FROM (TABLE snapshot EXCEPT ALL TABLE metric_archive) a) +
                   (SELECT count(*) FROM (TABLE metric_archive EXCEPT ALL TABLE snapshot) b)")
count=$(PGDATABASE=by_tarvo sql "SELECT count(*) FROM metric_archive")
echo "   $count rows, $diff differing from before; $merges merges, $partitions_after partitions"
[[ "$count" == "$total_rows" && "$diff" == 0 && "$merges" == $((instances * days)) ]] || exit 1

echo
echo "$total_files files of $rows rows, $instances instances x $days days; $runs runs each, taking turns;" \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %10s s  %12s rows/s   (runs: %s)\n' "INSERT ... SELECT into one table per day" "$sql_s" \
  "$(per_second "$total_rows" "$sql_s")" "${sql_times[*]}"
printf '%-44s %10s s  %12s rows/s   (runs: %s)\n' "tarvo compact (copy, load, WAL-log, swap)" "$compact_s" \
  "$(per_second "$total_rows" "$compact_s")" "${compact_times[*]}"
printf '%-44s %10s ms -> %s ms\n' "planning, one instance and hour" "$pruned_before" "$pruned_after"
printf '%-44s %10s ms -> %s ms\n' "planning, count(*) of everything" "$everything_before" "$everything_after"
echo "merge times (s), last run: $(sed -n 's/.* in \([0-9.]*\) s$/\1/p' "$log" | tr '\n' ' ')"
echo "where a merge's time goes (the first one of the last run):"
sed -n 's/.*Merge times of [^:]*: //p' "$log" | head -1 | sed 's/^/  /'
