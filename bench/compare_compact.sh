#!/usr/bin/env bash
# Compaction: thousands of small files uploaded by `tarvo load` (one
# partition each: group_rows: 0), then merged by `tarvo compact` into one
# partition per instance and day (the partitions' rows copied out by the
# server in binary and written as pages), against the same job done by SQL
# as a DBA would: per instance and day, in one transaction, the period's
# partitions locked against writers, CREATE TABLE with the bound's CHECK
# constraint, INSERT ... SELECT from the partitions ORDER BY metric_dt, DROP
# of the partitions in one statement, ATTACH of the new table, COMMIT, then
# ANALYZE of it (Tarvo analyses each merged partition after its commit too,
# and ends once the last ANALYZE has). Both whole runs are timed from the
# start of the program (psql, tarvo) to its end; the building of the merged
# tables alone (up to the swap: the SQL side's CREATE and INSERT, Tarvo's
# create, lock, binary COPY, load and WAL-logging) is shown beside them.
# Also the planning time of a query pruned to one instance and one hour, and
# of a count over the whole archive, before and after. One throw-away
# cluster with the server's durable defaults.
#
# The uploaded database is kept as a template; every run works on a fresh
# copy of it, the two ways taking turns (the first way alternating from run
# to run); the medians are compared, with every run's figure and the load
# average after each run.
#
#   bench/compare_compact.sh [options]
#     --cpus N        CPUs to pin the run to, 0..N-1 (default 2)
#     --instances N   instances (default 4)
#     --days N        days per instance (default 3)
#     --files N       files per instance and day (default 200)
#     --rows N        rows per file (default 500)
#     --runs N        runs of each way (default 3)
#     --build DIR     build directory holding src/tarvo (default: build)
#     --keep          keep the work directory (CSV, cluster) for inspection
#
# Defaults: 2400 files, 1.2 M rows, 12 merged partitions. Checks that the
# archive holds the same rows after either way (EXCEPT ALL both ways).
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_pin_cpus "$@"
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
    -h|--help) sed -n '2,35p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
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
# Every file uploaded on its own (group_rows: 0): one partition per file.
config() { bench_tarvo_config "compact_period: $1
group_rows: 0"; }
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

# sql_script: what a DBA compacting by SQL would run, the same job as
# `tarvo compact`, one transaction per instance and day: the period's
# partitions (as the upload ledger lists them) locked against writers, a new
# table with the bound's CHECK constraint (so that ATTACH need not scan it)
# filled by INSERT ... SELECT from them ORDER BY metric_dt, the partitions
# dropped in one statement, the new table attached in their place, COMMIT,
# then ANALYZE of it (Tarvo analyses after its commit too). The server's
# clock is printed at the start, once the table is built, and at the end.
sql_script() {
  local i d table
  echo '\set ON_ERROR_STOP 1'
  for ((i = 1; i <= instances; i++)); do
    for ((d = 0; d < days; d++)); do
      table=merged_by_sql_${i}_$d
      cat <<SQL
SELECT 'start', extract(epoch FROM clock_timestamp());
BEGIN;
SELECT string_agg(quote_ident(chunk), ', ' ORDER BY lo) AS parts,
       string_agg('SELECT * FROM ' || quote_ident(chunk), ' UNION ALL ' ORDER BY lo) AS rows_of_parts,
       min(lo) AS lo, max(hi) AS hi
  FROM (SELECT chunk, min(lower_bound) AS lo, max(upper_bound) AS hi FROM tarvo_upload_ledger
         WHERE status = 'attached' AND instance_id = 'inst-$i'
           AND lower_bound >= timestamp '2024-01-01' + interval '$d days'
           AND upper_bound <= timestamp '2024-01-01' + interval '$((d + 1)) days'
         GROUP BY chunk) c \gset
LOCK TABLE :parts IN SHARE MODE;
CREATE TABLE $table ($metrics_columns,
  CHECK (instance_id = 'inst-$i' AND metric_dt >= :'lo' AND metric_dt < :'hi'));
INSERT INTO $table :rows_of_parts ORDER BY metric_dt;
SELECT 'built', extract(epoch FROM clock_timestamp());
DROP TABLE :parts;
ALTER TABLE metric_archive ATTACH PARTITION $table FOR VALUES FROM ('inst-$i', :'lo') TO ('inst-$i', :'hi');
COMMIT;
ANALYZE $table;
SELECT 'done', extract(epoch FROM clock_timestamp());
SQL
    done
  done
}

# The seconds spent building the merged tables (up to the swap), from the
# server's clock in the SQL way's output and from Tarvo's "Merge times"
# lines (every lap before "lock archive").
sql_built_s() { awk '$1 == "start" { t = $2 } $1 == "built" { s += $2 - t } END { printf "%.3f", s }' "$1"; }
tarvo_built_s() {
  sed -n 's/.*Merge times of [^:]*: //p' "$1" | awk -F', ' '
    { for (i = 1; i <= NF; i++) { if ($i ~ /^lock archive /) break; n = split($i, w, " "); s += w[n - 1] } }
    END { printf "%.3f", s }'
}

sql_times=() sql_built=() compact_times=() compact_built=() loads=()
sql_script >"$work/by_sql.sql"
config 1d
sed -i 's/dbname=postgres/dbname=by_tarvo/' "$work/config.yml"
by_sql() {
  echo "== run $run of $runs: by SQL (CREATE, INSERT ... SELECT, DROP, ATTACH, COMMIT, ANALYZE per instance and day)"
  fresh by_sql
  local t0
  t0=$(now)
  PGDATABASE=by_sql psql -X -q -At -F ' ' -f "$work/by_sql.sql" >"$work/by_sql-$run.out"
  sql_times+=("$(elapsed "$t0" "$(now)")")
  sql_built+=("$(sql_built_s "$work/by_sql-$run.out")")
  if ((run < runs)); then PGDATABASE=template1 sql "DROP DATABASE by_sql"; fi
}
by_tarvo() {
  echo "== run $run of $runs: tarvo compact"
  fresh by_tarvo
  local t0
  t0=$(now)
  run_tarvo compact -v -c "$work/config.yml" >"$work/compact-$run.log" 2>&1 || { cat "$work/compact-$run.log"; exit 1; }
  compact_times+=("$(elapsed "$t0" "$(now)")")
  compact_built+=("$(tarvo_built_s "$work/compact-$run.log")")
  if ((run < runs)); then PGDATABASE=template1 sql "DROP DATABASE by_tarvo"; fi
}
for ((run = 1; run <= runs; run++)); do
  # Taking turns, the first way alternating from run to run.
  if ((run % 2)); then by_sql; by_tarvo; else by_tarvo; by_sql; fi
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  echo "   SQL ${sql_times[-1]} s (building ${sql_built[-1]} s), tarvo ${compact_times[-1]} s" \
    "(building ${compact_built[-1]} s); load average ${loads[-1]}"
done
sql_s=$(printf '%s\n' "${sql_times[@]}" | median)
compact_s=$(printf '%s\n' "${compact_times[@]}" | median)
sql_built_med=$(printf '%s\n' "${sql_built[@]}" | median)
compact_built_med=$(printf '%s\n' "${compact_built[@]}" | median)
log="$work/compact-$runs.log"
merges=$(grep -c 'Merged' "$log" || true)
partitions_after=$(PGDATABASE=by_tarvo sql "SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass")
pruned_after=$(plan_ms "$pruned" by_tarvo)
everything_after=$(plan_ms "$everything" by_tarvo)

echo "== checking"
# same_as_before DB: rows differing from the snapshot (EXCEPT ALL both ways).
same_as_before() {
  PGDATABASE=$1 sql "SELECT (SELECT count(*) FROM (TABLE snapshot EXCEPT ALL TABLE metric_archive) a) +
                       (SELECT count(*) FROM (TABLE metric_archive EXCEPT ALL TABLE snapshot) b)"
}
diff=$(same_as_before by_tarvo) diff_sql=$(same_as_before by_sql)
count=$(PGDATABASE=by_tarvo sql "SELECT count(*) FROM metric_archive")
partitions_sql=$(PGDATABASE=by_sql sql "SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass")
echo "   tarvo: $count rows, $diff differing from before; $merges merges, $partitions_after partitions"
echo "   SQL: $diff_sql rows differing from before; $partitions_sql partitions"
[[ "$count" == "$total_rows" && "$diff" == 0 && "$diff_sql" == 0 && "$merges" == $((instances * days)) &&
   "$partitions_sql" == "$partitions_after" ]] || exit 1

echo
echo "$bench_cpus_note"
echo "$total_files files of $rows rows, $instances instances x $days days; $runs runs each, taking turns;" \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg) (1-minute, after each run: ${loads[*]})"
row() {
  printf '%-48s %9s s  %12s rows/s   (runs: %s)\n' "$1" "$2" "$(per_second "$total_rows" "$2")" "$3"
}
echo "the whole compaction (medians):"
row "  by SQL, one transaction per instance and day" "$sql_s" "${sql_times[*]}"
row "  tarvo compact" "$compact_s" "${compact_times[*]}"
echo "building the merged tables alone, up to the swap (medians):"
row "  CREATE, INSERT ... SELECT ... ORDER BY" "$sql_built_med" "${sql_built[*]}"
row "  tarvo: create, binary COPY, load, WAL-log" "$compact_built_med" "${compact_built[*]}"
printf '%-48s %9s ms -> %s ms\n' "planning, one instance and hour" "$pruned_before" "$pruned_after"
printf '%-48s %9s ms -> %s ms\n' "planning, count(*) of everything" "$everything_before" "$everything_after"
echo "tarvo's merge times (s), last run: $(sed -n 's/.* in \([0-9.]*\) s$/\1/p' "$log" | tr '\n' ' ')"
echo "where a merge's time goes (the first one of tarvo's last run):"
sed -n 's/.*Merge times of [^:]*: //p' "$log" | head -1 | sed 's/^/  /'
