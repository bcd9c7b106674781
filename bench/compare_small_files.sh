#!/usr/bin/env bash
# Many small files, as many instances each sending a file now and then: the
# same files uploaded three ways on one throw-away cluster with the server's
# durable defaults (wal_level replica, data checksums):
#   - SQL per file: CREATE TABLE + COPY + ATTACH PARTITION of every file, in
#     one psql session (what a client does to keep one partition per file);
#   - plain COPY: COPY of every file into one plain table, in one psql
#     session (no partitions at all);
#   - tarvo load: a running daemon, timed from the first rename into its CSV
#     directory until every row of the run can be queried: every file of the
#     run has an `attached` row in tarvo_upload_ledger and none is `started`
#     or `late` (late files merged), polled by the server every 10 ms; a
#     count of the run's rows in metric_archive, taken right after, must then
#     equal the rows written (the run fails otherwise).
# Each way runs in two arrival orders, both reported:
#   - time order: each instance's files one after another, oldest first;
#   - shuffled: all files of the run in one order drawn with a fixed seed
#     (--seed), the same in every run; the names sort in that order too, so
#     the daemon's listing sees it as well as its events.
#
#   bench/compare_small_files.sh [options]
#     --cpus N        CPUs to pin the run to, 0..N-1 (default 2)
#     --instances N   instances (default 30)
#     --files N       consecutive files per instance (default 10)
#     --rows N        rows per file (default 1000)
#     --runs N        interleaved runs, each uploading fresh files (new
#                     instance ids) all three ways, the order rotating from
#                     run to run; medians are reported (default 3)
#     --build DIR     build directory holding src/tarvo (default: build)
#     --tarvo LINE    one more line of Tarvo's configuration (repeatable), e.g.
#                     --tarvo 'group_rows: 0' to upload every file on its own
#     --statements    also print Tarvo's statements of the last run
#                     (pg_stat_statements: calls and server time)
#     --strace        run Tarvo under `strace -f -c` and print its system
#                     calls of the last run (slows it: for where the time
#                     goes, not for the figures)
#     --verbose       run Tarvo with --verbose and print the medians of its
#                     per-file step times (DEBUG "Upload times of ...")
#     --seed N        seed of the shuffled order (default 40)
#     --keep          keep the work directory (CSV, cluster, logs)
#
# The files of a run are written beforehand into a staging directory on the
# same file system and renamed into place by one process, all at once, in
# the order of their names.
# Prints per run the times of each way and order, then per order the medians
# as files/s and rows/s, the ratios, and the partitions each way leaves;
# checks that every way holds the same rows.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_pin_cpus "$@"
cd "$(dirname "$0")/.."
root=$(pwd)

instances=30 files=10 rows=1000 runs=3 build=build keep=0 statements=0 verbose=0 strace=0 tarvo_lines="" seed=40
while (($#)); do
  case "$1" in
    --instances) instances=$2; shift ;;
    --files) files=$2; shift ;;
    --rows) rows=$2; shift ;;
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    --tarvo) tarvo_lines+="$2"$'\n'; shift ;;
    --statements) statements=1 ;;
    --verbose) verbose=1 ;;
    --strace) strace=1 ;;
    --seed) seed=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,47p' "$0"; exit 0 ;;
    *) echo "compare_small_files: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
require_built tarvo_bin "$build/src/tarvo"
total_files=$((instances * files))
total_rows=$((total_files * rows))

work=$(mktemp -d /tmp/tarvo-small.XXXXXX)
chmod 0755 "$work"
tarvo_pid=""
cleanup() {
  if [[ -n "$tarvo_pid" ]]; then kill -TERM "$tarvo_pid" 2>/dev/null || true; wait "$tarvo_pid" 2>/dev/null || true; fi
  "$root/scripts/pg-cluster" stop "$work/cluster" >/dev/null 2>&1 || true
  if ((keep)); then echo "kept $work"; else rm -rf -- "$work"; fi
}
trap cleanup EXIT
as_owner=()
if [[ $(id -u) -eq 0 ]]; then as_owner=(setpriv --reuid=postgres --regid=postgres --init-groups --); fi

mkdir -p "$work/bin" "$work/csv"
install -m 0755 "$tarvo_bin" "$work/bin/tarvo"
echo "== generating $files x $rows rows per instance"
bench/gen_metrics $((files * rows)) --instance bench-x -o "$work/metrics.csv"

PG_CLUSTER_DURABLE=1 PG_CLUSTER_SETTINGS="shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track = 'all'" \
  PG_CLUSTER_BUILD=$(realpath "$build") scripts/pg-cluster start "$work/cluster" >/dev/null
# shellcheck disable=SC1091
source "$work/cluster/env"
sql "CREATE EXTENSION pg_stat_statements"
columns=$metrics_columns
sql "CREATE TABLE sql_archive ($columns) PARTITION BY RANGE (instance_id, metric_dt)"
sql "CREATE TABLE copy_table ($columns)"
bench_pelk_config "$work/pelk.yml" "  checksum: true"
bench_tarvo_config "$tarvo_lines"
if [[ $(id -u) -eq 0 ]]; then chown -R postgres "$work/csv"; fi

# stage WAY RUN: the run's files for WAY (sql, copy, tarvo) in $work/stage-WAY-RUN,
# instance ids WAY-RUN-NN, and for the two SQL ways the psql script
# $work/WAY-RUN.sql. RUN is t<n> (time order) or s<n> (shuffled): the order
# of the names and of the script's files.
stage() {
  python3 - "$work" "$1" "$2" "$instances" "$files" "$rows" "$seed" <<'PY'
import os, random, sys
work, way, run, instances, files, rows, seed = sys.argv[1], sys.argv[2], sys.argv[3], *map(int, sys.argv[4:])
stage = f"{work}/stage-{way}-{run}"
os.makedirs(stage)
lines = open(f"{work}/metrics.csv").read().splitlines(keepends=True)
header, body = lines[0], lines[1:]
script = []
order = [(i, k) for i in range(instances) for k in range(files)]
if run.startswith("s"):
    random.Random(seed).shuffle(order)
for position, (i, k) in enumerate(order):
        instance = f"{way}-{run}-{i:02}"
        part = body[k * rows:(k + 1) * rows]
        name = f"{instance}-{k:03}.csv" if run.startswith("t") else f"{way}-{run}-{position:05}.csv"
        with open(f"{stage}/{name}", "w") as out:
            out.write(header)
            out.writelines(instance + line[len("bench-x"):] for line in part)
        os.chmod(f"{stage}/{name}", 0o644)
        path = f"{stage}/{name}"
        first, last = part[0].split(",")[1], part[-1].split(",")[1]
        if way == "sql":
            chunk = f"sql_{run}_{i:02}_{k:03}"
            script.append(f"CREATE TABLE {chunk} (LIKE sql_archive);\n"
                          f"COPY {chunk} FROM '{path}' WITH (FORMAT csv, HEADER true);\n"
                          f"ALTER TABLE sql_archive ATTACH PARTITION {chunk} FOR VALUES FROM "
                          f"('{instance}', '{first}') TO ('{instance}', timestamp '{last}' + interval '1 microsecond');\n")
        elif way == "copy":
            script.append(f"COPY copy_table FROM '{path}' WITH (FORMAT csv, HEADER true);\n")
if script:
    open(f"{work}/{way}-{run}.sql", "w").writelines(script)
PY
}

prepare() {
  sql "CHECKPOINT"
  sync
  sql "SELECT pg_stat_statements_reset()" >/dev/null
}

# psql_way WAY RUN: runs the run's script in one psql session; sets way_s.
psql_way() {
  local t0 t1
  prepare
  t0=$(now)
  psql -X -q -v ON_ERROR_STOP=1 -f "$work/$1-$2.sql"
  t1=$(now)
  way_s=$(elapsed "$t0" "$t1")
  # Not during the next way: autovacuum would visit the new tables meanwhile.
  sql "VACUUM (ANALYZE)" 2>/dev/null || true
}

# start_tarvo: a daemon whose first pass has ended (a warm-up file is in
# tarvo_swap), waiting for events.
start_tarvo() {
  local v=() warm="warm-$1.csv" wrap=()
  ((verbose)) && v=(-v)
  if ((strace)); then
    # TARVO_BENCH_STRACE_TIMELINE=1: every call with its time instead of the counts.
    wrap=(strace -f -c -o "$work/strace-$1.txt")
    [[ -n "${TARVO_BENCH_STRACE_TIMELINE:-}" ]] && wrap=(strace -f -tt -T -o "$work/strace-$1.txt")
  fi
  head -3 "$work/metrics.csv" | sed "s/^bench-x,/warm-$1,/" >"$work/csv/$warm"
  chmod 0644 "$work/csv/$warm"
  [[ $(id -u) -eq 0 ]] && chown postgres "$work/csv/$warm"
  (cd / && exec "${wrap[@]}" "${as_owner[@]}" "$work/bin/tarvo" load "${v[@]}" -c "$work/config.yml") >>"$work/tarvo.log" 2>&1 &
  tarvo_pid=$!
  until [[ -e "$work/csv/tarvo_swap/$warm" ]]; do
    kill -0 "$tarvo_pid" 2>/dev/null || { cat "$work/tarvo.log"; echo "compare_small_files: tarvo ended" >&2; exit 1; }
    sleep 0.02
  done
  sleep 0.5
}

# queryable_when_ready RUN: waits in the server until every file of the run
# has an `attached` ledger row and none is `started` or `late` (or one has
# `failed`), then prints the server's clock (seconds since the epoch).
queryable_when_ready() {
  local files="file_name LIKE 'tarvo-$1-%'"
  psql -X -q -v ON_ERROR_STOP=1 -At -c "SET statement_timeout = '10min'" -c "DO \$\$ BEGIN LOOP
      EXIT WHEN (SELECT count(DISTINCT file_name) FILTER (WHERE status = 'attached') = $total_files
                        AND count(*) FILTER (WHERE status IN ('started', 'late')) = 0
                        OR count(*) FILTER (WHERE status = 'failed') > 0
                   FROM tarvo_upload_ledger WHERE $files);
      PERFORM pg_sleep(0.01);
    END LOOP; END \$\$" -c "SELECT extract(epoch FROM clock_timestamp())"
}

# tarvo_way RUN: renames the run's files into the CSV directory at once and
# waits until every row of the run can be queried; sets way_s. Then, untimed,
# checks the rows and waits until every file is in tarvo_swap.
tarvo_way() {
  local run=$1 t0 t1 stage="$work/stage-tarvo-$1" done_count waiter queryable
  [[ $(id -u) -eq 0 ]] && chown -R postgres "$stage"
  start_tarvo "$run"
  prepare
  t0=$(now)
  python3 -c 'import os, sys; [os.rename(f"{sys.argv[1]}/{n}", f"{sys.argv[2]}/{n}") for n in sorted(os.listdir(sys.argv[1]))]' \
    "$stage" "$work/csv"
  queryable_when_ready "$run" >"$work/queryable" &
  waiter=$!
  while kill -0 "$waiter" 2>/dev/null; do
    kill -0 "$tarvo_pid" 2>/dev/null || { kill "$waiter"; break; }
    sleep 0.05
  done
  wait "$waiter" || true
  t1=$(tail -1 "$work/queryable")
  [[ -n "$t1" ]] || t1=$(now)
  way_s=$(elapsed "$t0" "$t1")
  queryable=$(sql "SELECT count(*) FROM metric_archive WHERE instance_id LIKE 'tarvo-$run-%'")
  for ((;;)); do
    done_count=$(find "$work/csv/tarvo_swap" "$work/csv/tarvo_error" -name "tarvo-$run-*" 2>/dev/null | wc -l)
    ((done_count >= total_files)) && break
    kill -0 "$tarvo_pid" 2>/dev/null || break
    sleep 0.05
  done
  # Untimed, as the SQL ways' VACUUM (ANALYZE): the daemon's statistics of
  # the run's chunks, so that they are not gathered during the next way.
  for ((i = 0; i < 600; i++)); do
    [[ $(sql "SELECT count(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
              WHERE i.inhparent = 'metric_archive'::regclass AND c.reltuples < 0") == 0 ]] && break
    sleep 0.1
  done
  if ((statements && ${run:1} == runs)); then
    echo "   tarvo's statements of this run (calls, server ms in all; table numbers as N; * run inside another):"
    sql "SELECT format('   %6s %9s %s %s', sum(calls), round(sum(total_exec_time)::numeric, 1),
                       CASE WHEN bool_and(toplevel) THEN ' ' ELSE '*' END, q)
           FROM (SELECT calls, total_exec_time, toplevel,
                        left(regexp_replace(regexp_replace(query, '\s+', ' ', 'g'), '_[0-9]+', '_N', 'g'), 110) AS q
                   FROM pg_stat_statements) s
          GROUP BY q ORDER BY sum(total_exec_time) DESC LIMIT 25"
  fi
  # Under strace, the daemon is strace's child.
  local daemon=$tarvo_pid
  ((strace)) && daemon=$(pgrep -P "$tarvo_pid" | head -1)
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$tarvo_pid" || true
  tarvo_pid=""
  if ((strace && ${run:1} == runs)); then
    echo "   tarvo's system calls of this run (strace -f -c, warm-up file included):"
    head -25 "$work/strace-$run.txt" | sed 's/^/   /'
  fi
  local failed
  failed=$(find "$work/csv/tarvo_error" -name "tarvo-$run-*" 2>/dev/null | wc -l)
  if ((failed)) || ((done_count < total_files)) || ((queryable != total_rows)); then
    tail -40 "$work/tarvo.log"
    echo "compare_small_files: $done_count of $total_files files handled, $failed failed;" \
      "$queryable of $total_rows rows queryable when the ledger said all were" >&2
    exit 1
  fi
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A times
ways=(sql copy tarvo)
orders=(t s)
declare -A order_name=([t]="time order" [s]="shuffled (seed $seed)")
echo "== $runs interleaved runs of $total_files files ($instances instances x $files files of $rows rows), in time order and shuffled"
for ((r = 1; r <= runs; r++)); do
  for o in "${orders[@]}"; do
    for way in "${ways[@]}"; do stage "$way" "$o$r"; done
    order=("${ways[@]:$(((r - 1) % 3))}" "${ways[@]:0:$(((r - 1) % 3))}")
    line="   run $r, ${order_name[$o]}:"
    for way in "${order[@]}"; do
      case "$way" in
        sql|copy) psql_way "$way" "$o$r" ;;
        tarvo) tarvo_way "$o$r" ;;
      esac
      times[$way$o]+="$way_s "
      line+=" $way $way_s s"
    done
    echo "$line"
  done
done

echo "== checking"
sql_rows=$(sql "SELECT count(*) FROM sql_archive")
copy_rows=$(sql "SELECT count(*) FROM copy_table")
tarvo_rows=$(sql "SELECT count(*) FROM metric_archive WHERE instance_id LIKE 'tarvo-%'")
diff=$(sql "SELECT count(*) FROM (
              (SELECT regexp_replace(instance_id, '^[a-z]+-', '') i, metric_dt, metric_name, value, count, tag FROM sql_archive
               EXCEPT ALL SELECT regexp_replace(instance_id, '^[a-z]+-', ''), metric_dt, metric_name, value, count, tag FROM metric_archive WHERE instance_id LIKE 'tarvo-%')
              UNION ALL
              (SELECT regexp_replace(instance_id, '^[a-z]+-', ''), metric_dt, metric_name, value, count, tag FROM copy_table
               EXCEPT ALL SELECT regexp_replace(instance_id, '^[a-z]+-', ''), metric_dt, metric_name, value, count, tag FROM metric_archive WHERE instance_id LIKE 'tarvo-%')) d")
echo "   rows: SQL per file $sql_rows, plain COPY $copy_rows, tarvo $tarvo_rows; rows differing: $diff"
expected=$((total_rows * runs * ${#orders[@]}))
[[ "$sql_rows" == "$expected" && "$copy_rows" == "$expected" && "$tarvo_rows" == "$expected" && "$diff" == 0 ]] || exit 1

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo
echo "$bench_cpus_note"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
for o in "${orders[@]}"; do
  # shellcheck disable=SC2086
  sql_s=$(median ${times[sql$o]}) copy_s=$(median ${times[copy$o]}) tarvo_s=$(median ${times[tarvo$o]})
  tarvo_parts=$(sql "SELECT count(DISTINCT chunk) FROM tarvo_upload_ledger WHERE file_name LIKE 'tarvo-$o%' AND status = 'attached'")
  sql_parts=$(sql "SELECT count(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                   WHERE i.inhparent = 'sql_archive'::regclass AND c.relname LIKE 'sql\_$o%'")
  echo
  printf '%-40s %8s %10s %12s %11s\n' "${order_name[$o]}: medians of $runs runs" "s" "files/s" "rows/s" "partitions"
  printf '%-40s %8s %10s %12s %11s\n' "CREATE TABLE + COPY + ATTACH per file" "$sql_s" "$(per_second "$total_files" "$sql_s")" \
    "$(per_second "$total_rows" "$sql_s")" "$((sql_parts / runs))"
  printf '%-40s %8s %10s %12s %11s\n' "COPY into one plain table" "$copy_s" "$(per_second "$total_files" "$copy_s")" \
    "$(per_second "$total_rows" "$copy_s")" 0
  printf '%-40s %8s %10s %12s %11s\n' "tarvo load (rename to rows queryable)" "$tarvo_s" "$(per_second "$total_files" "$tarvo_s")" \
    "$(per_second "$total_rows" "$tarvo_s")" "$((tarvo_parts / runs))"
  echo "tarvo per run: ${times[tarvo$o]}s; SQL per file: ${times[sql$o]}s; plain COPY: ${times[copy$o]}s"
  printf 'tarvo files/s: %sx the SQL per file, %sx the plain COPY\n' \
    "$(python3 -c "print(f'{$sql_s / $tarvo_s:.2f}')")" "$(python3 -c "print(f'{$copy_s / $tarvo_s:.2f}')")"
done
if ((verbose)); then
  echo "where tarvo's time goes per upload (medians of the DEBUG line per step; a group's on its first file):"
  python3 - "$work/tarvo.log" <<'PY'
import re, statistics, sys
runs = []
for line in open(sys.argv[1]):
    m = re.search(r'Upload times of "tarvo-[^"]*": (.*)', line)
    if m:
        steps = {k.strip(): float(v) for k, v in re.findall(r'([A-Za-z ]+?) ([0-9.]+) s', m.group(1).replace(';', ','))}
        # A group's steps are on its first file's line; the others' are 0.
        if steps.get('total', 0) > 0:
            runs.append(steps)
for step in ['validation', 'chunk', 'load', 'flush', 'time range', 'attach function', 'ATTACH', 'move', 'total']:
    values = [r[step] for r in runs if step in r]
    if values:
        print(f'  {step:<32} {statistics.median(values) * 1000:10.2f} ms')
PY
fi
