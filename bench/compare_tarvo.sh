#!/usr/bin/env bash
# End to end: one metrics CSV file uploaded by `tarvo load` (validation, chunk
# table, direct load, attach function, ATTACH PARTITION) against what a
# client would do with SQL (a new table, COPY, the time range, ATTACH
# PARTITION), on the same data and one throw-away cluster with the server's
# durable defaults (wal_level replica, data checksums).
#
#   bench/compare_tarvo.sh [ROWS] [--build DIR] [--threads N] [--chunk-size N]
#                          [--without-wal-logging] [--keep]
#
# ROWS defaults to 4000000. Tarvo uploads the file twice (as two instances),
# once with the server's wal_compression off and once with lz4. Prints the
# times, rows per second and the ratio against COPY, and per upload the WAL
# it wrote and what its statements cost (from pg_stat_statements): the time
# range (the chunk's first read), the attach function (which WAL-logs every
# page), and one more read of the attached chunk. --without-wal-logging
# installs the attach function without its WAL-logging, for comparison.
# Checks that the archives hold the same rows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rows=4000000 build=build threads=2 chunk_size=1000 keep=0 wal_logging=1
while (($#)); do
  case "$1" in
    --build) build=$2; shift ;;
    --threads) threads=$2; shift ;;
    --chunk-size) chunk_size=$2; shift ;;
    --keep) keep=1 ;;
    --without-wal-logging) wal_logging=0 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) rows=$1 ;;
  esac
  shift
done
tarvo_bin=$(realpath "$build/src/tarvo")
[[ -x "$tarvo_bin" ]] || { echo "compare_tarvo: $tarvo_bin not found; build first" >&2; exit 2; }

work=$(mktemp -d /tmp/tarvo-bench.XXXXXX)
chmod 0755 "$work"
tarvo_pid=""
cleanup() {
  if [[ -n "$tarvo_pid" ]]; then kill -TERM "$tarvo_pid" 2>/dev/null || true; fi
  "$root/scripts/pg-cluster" stop "$work/cluster" >/dev/null 2>&1 || true
  if ((keep)); then echo "kept $work"; else rm -rf -- "$work"; fi
}
trap cleanup EXIT

# Tarvo writes into the server's data directory, so it runs as the server's
# OS user. setpriv execs it in place (runuser would stay in between and turn
# a SIGTERM into a SIGKILL two seconds later), so $! is tarvo's own PID.
as_owner=()
if [[ $(id -u) -eq 0 ]]; then as_owner=(setpriv --reuid=postgres --regid=postgres --init-groups --); fi
# shellcheck source=bench/common.sh
. bench/common.sh

echo "== generating $rows rows"
mkdir -p "$work/bin" "$work/csv"
install -m 0755 "$tarvo_bin" "$work/bin/tarvo"
bench/gen_metrics "$rows" --instance bench-1 -o "$work/metrics.csv"
chmod 0644 "$work/metrics.csv"
echo "   $(du -h "$work/metrics.csv" | cut -f1) of CSV"

PG_CLUSTER_DURABLE=1 PG_CLUSTER_SETTINGS="shared_preload_libraries = 'pg_stat_statements'" \
  PG_CLUSTER_BUILD=$(realpath "$build") scripts/pg-cluster start "$work/cluster" >/dev/null
# shellcheck disable=SC1091
source "$work/cluster/env"
sql() { psql -X -q -v ON_ERROR_STOP=1 -At -c "$1"; }
sql "CREATE EXTENSION pg_stat_statements"
# (scripts/pg-cluster installed sql/ludra_attach_pelk_data.sql already.)
if ((!wal_logging)); then
  sed '/PERFORM ludra_log_pelk_pages/d' sql/ludra_attach_pelk_data.sql |
    PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1
fi

columns=$metrics_columns

echo "== COPY into a new table, ATTACH PARTITION"
sql "CREATE TABLE copy_archive ($columns) PARTITION BY RANGE (instance_id, metric_dt)"
sql "CHECKPOINT"
t0=$(now)
sql "CREATE TABLE copy_chunk ($columns)"
sql "COPY copy_chunk FROM '$work/metrics.csv' WITH (FORMAT csv, HEADER true)"
bounds=$(sql "SELECT format('FROM (%L, %L) TO (%L, %L)', min(instance_id), min(metric_dt),
                            min(instance_id), max(metric_dt) + interval '1 second') FROM copy_chunk")
sql "ALTER TABLE copy_archive ATTACH PARTITION copy_chunk FOR VALUES $bounds"
t1=$(now)
copy_s=$(elapsed "$t0" "$t1")
# Now, not during the uploads below: autovacuum would visit the COPY table
# (its rows lack hint bits) and write WAL of its own while Tarvo runs.
sql "VACUUM copy_chunk"

cat >"$work/pelk.yml" <<YAML
general:
  threads: $threads
  chunk_size: $chunk_size
input:
  delimiter: ','
  double_quote: true
output:
  oid: 0
table:
  name: metric_archive
$(metrics_fields)
YAML
cat >"$work/config.yml" <<YAML
max_rotation_age: 0
csv_directory: $work/csv
ludra_connection: host=$PGHOST port=$PGPORT dbname=postgres user=postgres
pelk_config: $work/pelk.yml
ludra_data: $PGDATA
YAML
if [[ $(id -u) -eq 0 ]]; then chown -R postgres "$work/csv"; fi

# tarvo_upload NAME INSTANCE WAL_COMPRESSION: uploads the generated file as
# NAME with INSTANCE as its instance id; sets upload_s and prints the costs.
tarvo_upload() {
  local name=$1 instance=$2 compression=$3 t0 t1 lsn0 lsn1
  sed "s/^bench-1,/$instance,/" "$work/metrics.csv" >"$work/upload.csv"
  if [[ $(id -u) -eq 0 ]]; then chown postgres "$work/upload.csv"; fi
  sql "ALTER SYSTEM SET wal_compression = '$compression'"
  sql "SELECT pg_reload_conf()" >/dev/null
  sql "CHECKPOINT"
  sync
  sql "SELECT pg_stat_statements_reset()" >/dev/null
  lsn0=$(sql "SELECT pg_current_wal_insert_lsn()")
  mv "$work/upload.csv" "$work/csv/$name"
  t0=$(now)
  (cd / && exec "${as_owner[@]}" "$work/bin/tarvo" load -c "$work/config.yml") >>"$work/tarvo.log" 2>&1 &
  tarvo_pid=$!
  until [[ -e "$work/csv/tarvo_swap/$name" || -e "$work/csv/tarvo_error/$name" ]]; do
    kill -0 "$tarvo_pid" 2>/dev/null || break
    sleep 0.02
  done
  t1=$(now)
  upload_s=$(elapsed "$t0" "$t1")
  lsn1=$(sql "SELECT pg_current_wal_insert_lsn()")
  kill -TERM "$tarvo_pid" 2>/dev/null || true
  wait "$tarvo_pid" || true
  tarvo_pid=""
  if [[ ! -e "$work/csv/tarvo_swap/$name" ]]; then
    cat "$work/tarvo.log"
    echo "compare_tarvo: tarvo did not upload $name" >&2
    exit 1
  fi
  local chunk pages
  chunk=$(sql "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                WHERE i.inhparent = 'metric_archive'::regclass ORDER BY c.oid DESC LIMIT 1")
  pages=$(sql "SELECT pg_relation_size('$chunk') / 8192")
  echo "   wal_compression = $compression: $chunk, $pages pages, $upload_s s," \
    "$(sql "SELECT round(pg_wal_lsn_diff('$lsn1', '$lsn0') / 1e6, 1)") MB of WAL in all"
  sql "SELECT format('     %-34s %8s s  %8s MB of WAL  %7s full-page images', s, round(total_exec_time::numeric / 1000, 3),
                     round(wal_bytes / 1e6, 1), wal_fpi)
         FROM (SELECT CASE WHEN query LIKE 'select min(metric_dt)%' THEN 'time range (first read)'
                           ELSE 'ludra_attach_pelk_data' END AS s, * FROM pg_stat_statements
                WHERE query LIKE 'select min(metric_dt)%' OR query LIKE 'select ludra_attach_pelk_data%') q
        ORDER BY s DESC"
  t0=$(now)
  lsn0=$(sql "SELECT pg_current_wal_insert_lsn()")
  sql "SELECT count(*), sum(value) FROM \"$chunk\"" >/dev/null
  t1=$(now)
  printf '     %-34s %8s s  %8s MB of WAL\n' "the next read of the chunk" "$(elapsed "$t0" "$t1")" \
    "$(sql "SELECT round(pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '$lsn0') / 1e6, 1)")"
}

echo "== tarvo load ($threads worker threads, chunk_size $chunk_size, WAL-logging $( ((wal_logging)) && echo on || echo off))"
tarvo_upload metrics.csv bench-1 off
tarvo_s=$upload_s
tarvo_upload metrics-lz4.csv bench-2 lz4
tarvo_lz4_s=$upload_s

echo "== checking"
copied=$(sql "SELECT count(*) FROM copy_archive")
loaded=$(sql "SELECT count(*) FROM metric_archive WHERE instance_id = 'bench-1'")
diff=$(sql "SELECT (SELECT count(*) FROM (TABLE copy_archive EXCEPT ALL
                                          SELECT * FROM metric_archive WHERE instance_id = 'bench-1') a) +
                   (SELECT count(*) FROM (SELECT * FROM metric_archive WHERE instance_id = 'bench-1'
                                          EXCEPT ALL TABLE copy_archive) b)")
echo "   rows: COPY $copied, tarvo $loaded, differing $diff"
[[ "$copied" == "$rows" && "$loaded" == "$rows" && "$diff" == 0 ]] || exit 1

echo
printf '%-34s %10s s  %14s rows/s\n' "COPY + ATTACH PARTITION" "$copy_s" "$(per_second "$rows" "$copy_s")"
printf '%-34s %10s s  %14s rows/s\n' "tarvo (validate, load, attach)" "$tarvo_s" "$(per_second "$rows" "$tarvo_s")"
printf '%-34s %10s s  %14s rows/s\n' "tarvo, wal_compression = lz4" "$tarvo_lz4_s" "$(per_second "$rows" "$tarvo_lz4_s")"
printf '%-34s %10sx\n' "tarvo speed-up" "$(python3 -c "print(f'{$copy_s / $tarvo_s:.2f}')")"
