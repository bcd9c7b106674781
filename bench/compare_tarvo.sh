#!/usr/bin/env bash
# End to end: one metrics CSV file uploaded by `tarvo load` (validation, chunk
# table, direct load, attach function, ATTACH PARTITION) against what a
# client would do with SQL (a new table, COPY, the time range, ATTACH
# PARTITION), on the same data and one throw-away cluster with the server's
# durable defaults (wal_level replica, data checksums, wal_compression off).
#
#   bench/compare_tarvo.sh [ROWS] [options]      ROWS defaults to 4000000
#     --cpus N        CPUs to pin the run to, 0..N-1 (default 2)
#     --build DIR     build directory holding src/tarvo (default: build)
#     --threads N     pelk worker threads (default: the configuration's own
#                     default, as users run it)
#     --chunk-size N  records per chunk (default: the configuration's own)
#     --runs N        interleaved runs, each uploading the file (as a new
#                     instance) both ways, COPY first in odd runs and Tarvo
#                     first in even ones; medians are reported (default: 3)
#     --without-wal-logging  the attach function without its WAL-logging
#     --scrape        each run uploads the file with Tarvo a second time while
#                     its metrics endpoint is scraped every 100 ms (the order
#                     of the two alternating); the first upload runs the same
#                     scraper against a port where nothing listens, so both
#                     pay for the scraper's own processes; medians of both
#     --keep          keep the work directory (CSV, cluster) for inspection
#
# Tarvo's ANALYZE of the chunk runs after ATTACH PARTITION without Tarvo
# waiting for it (the file reaches tarvo_swap meanwhile); its server time is
# shown among the statements.
#
# Prints per run the times and the WAL each upload wrote (Tarvo's per
# statement, from pg_stat_statements), then the medians: wall times, rows per
# second, the ratio, Tarvo's CPU time (user + system of the tarvo process),
# and where Tarvo's time goes step by step (from its DEBUG line "Upload times
# of ..."). One more upload with wal_compression = lz4 shows its WAL. Checks
# that the archives hold the same rows.
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_pin_cpus "$@"
cd "$(dirname "$0")/.."
root=$(pwd)

rows=4000000 build=build threads="" chunk_size="" keep=0 wal_logging=1 runs=3 scrape=0
while (($#)); do
  case "$1" in
    --build) build=$2; shift ;;
    --threads) threads=$2; shift ;;
    --chunk-size) chunk_size=$2; shift ;;
    --runs) runs=$2; shift ;;
    --keep) keep=1 ;;
    --without-wal-logging) wal_logging=0 ;;
    --scrape) scrape=1 ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) rows=$1 ;;
  esac
  shift
done
require_built tarvo_bin "$build/src/tarvo"

work=$(mktemp -d /tmp/tarvo-bench.XXXXXX)
chmod 0755 "$work"
tarvo_pid="" scraper_pid=""
cleanup() {
  if [[ -n "$scraper_pid" ]]; then kill "$scraper_pid" 2>/dev/null || true; fi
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

echo "== generating $rows rows"
mkdir -p "$work/bin" "$work/csv"
install -m 0755 "$tarvo_bin" "$work/bin/tarvo"
bench/gen_metrics "$rows" --instance bench-1 -o "$work/metrics.csv"
chmod 0644 "$work/metrics.csv"
echo "   $(du -h "$work/metrics.csv" | cut -f1) of CSV"

# pg_stat_statements tracks the statements inside the attach function too.
PG_CLUSTER_DURABLE=1 PG_CLUSTER_SETTINGS="shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track = 'all'" \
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
general="  checksum: true"
[[ -n "$threads" ]] && general+=$'\n'"  threads: $threads"
[[ -n "$chunk_size" ]] && general+=$'\n'"  chunk_size: $chunk_size"
settings="threads ${threads:-default}, chunk_size ${chunk_size:-default}"
bench_pelk_config "$work/pelk.yml" "$general"
# The endpoint is on in every upload; only the scraped ones are asked.
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
bench_tarvo_config "metrics_listen: 127.0.0.1:$metrics_port"
if [[ $(id -u) -eq 0 ]]; then chown -R postgres "$work/csv"; fi
sql "CREATE TABLE copy_archive ($columns) PARTITION BY RANGE (instance_id, metric_dt)"

# prepare INSTANCE WAL_COMPRESSION: the generated file with INSTANCE as its
# instance id in $work/upload.csv; a checkpoint; the statistics reset.
prepare() {
  sed "s/^bench-1,/$1,/" "$work/metrics.csv" >"$work/upload.csv"
  chmod 0644 "$work/upload.csv"
  if [[ $(id -u) -eq 0 ]]; then chown postgres "$work/upload.csv"; fi
  sql "ALTER SYSTEM SET wal_compression = '$2'"
  sql "SELECT pg_reload_conf()" >/dev/null
  sql "CHECKPOINT"
  sync
  sql "SELECT pg_stat_statements_reset()" >/dev/null
}
wal_since() { sql "SELECT round(pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '$1') / 1e6, 1)"; }

# copy_upload R: CREATE TABLE, COPY, the time range, ATTACH PARTITION of
# $work/upload.csv (instance bench-R); appends to copy_times.
copy_upload() {
  local r=$1 t0 t1 lsn0 bounds
  lsn0=$(sql "SELECT pg_current_wal_insert_lsn()")
  t0=$(now)
  sql "CREATE TABLE copy_chunk_$r ($columns)"
  sql "COPY copy_chunk_$r FROM '$work/upload.csv' WITH (FORMAT csv, HEADER true)"
  bounds=$(sql "SELECT format('FROM (%L, %L) TO (%L, %L)', min(instance_id), min(metric_dt),
                              min(instance_id), max(metric_dt) + interval '1 microsecond') FROM copy_chunk_$r")
  sql "ALTER TABLE copy_archive ATTACH PARTITION copy_chunk_$r FOR VALUES $bounds"
  t1=$(now)
  copy_times+=("$(elapsed "$t0" "$t1")")
  echo "   COPY + ATTACH PARTITION: $(elapsed "$t0" "$t1") s, $(wal_since "$lsn0") MB of WAL"
  # Now, not during the uploads: autovacuum would visit the COPY table (its
  # rows lack hint bits) and write WAL of its own while Tarvo runs.
  sql "VACUUM copy_chunk_$r"
}

# scrape_metrics PORT LOG: GET /metrics every 100 ms until killed; one line
# per scrape in LOG: ok, or failed when the answer was not complete.
scrape_metrics() {
  while sleep 0.1; do
    if curl -sf --max-time 5 "http://127.0.0.1:$1/metrics" | grep -q '^tarvo_build_info'; then
      echo ok >>"$2"
    else
      echo failed >>"$2"
    fi
  done
}
dead_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# tarvo_upload NAME [scrape|control]: uploads $work/upload.csv as NAME with a
# fresh `tarvo load` (timed from its start until the file is in tarvo_swap),
# its endpoint scraped every 100 ms meanwhile (scrape), or a port where
# nothing listens (control); sets upload_s,
# analyze_s (from then until the chunk has its statistics) and cpu_s and
# prints the costs.
tarvo_upload() {
  local name=$1 t0 t1 lsn0 lsn1 ticks
  lsn0=$(sql "SELECT pg_current_wal_insert_lsn()")
  mv "$work/upload.csv" "$work/csv/$name"
  t0=$(now)
  (cd / && exec "${as_owner[@]}" "$work/bin/tarvo" load -v -c "$work/config.yml") >>"$work/tarvo.log" 2>&1 &
  tarvo_pid=$!
  case "${2:-}" in
    scrape) scrape_metrics "$metrics_port" "$work/scrapes" & scraper_pid=$! ;;
    control) scrape_metrics "$dead_port" "$work/control-scrapes" & scraper_pid=$! ;;
  esac
  until [[ -e "$work/csv/tarvo_swap/$name" || -e "$work/csv/tarvo_error/$name" ]]; do
    kill -0 "$tarvo_pid" 2>/dev/null || break
    sleep 0.02
  done
  t1=$(now)
  if [[ -n "$scraper_pid" ]]; then
    kill "$scraper_pid" 2>/dev/null || true
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=""
  fi
  # Then the chunk's ANALYZE, which Tarvo leaves running after ATTACH
  # PARTITION (a stop would cancel it); the statistics arrive when it ends.
  local t2 chunk_now
  chunk_now=$(sql "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                   WHERE i.inhparent = 'metric_archive'::regclass ORDER BY c.oid DESC LIMIT 1")
  for ((i = 0; i < 3000; i++)); do
    [[ $(sql "SELECT reltuples >= 0 FROM pg_class WHERE relname = '$chunk_now'") == t ]] && break
    sleep 0.01
  done
  t2=$(now)
  analyze_s=$(elapsed "$t1" "$t2")
  # utime + stime of the whole process (all its threads), in clock ticks.
  ticks=$(awk '{ print $14 + $15 }' "/proc/$tarvo_pid/stat" 2>/dev/null || echo 0)
  upload_s=$(elapsed "$t0" "$t1")
  cpu_s=$(python3 -c "print(f'{$ticks / $(getconf CLK_TCK):.2f}')")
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
  echo "   tarvo load: $chunk, $pages pages, $upload_s s (statistics $analyze_s s later), $cpu_s s CPU," \
    "$(sql "SELECT round(pg_wal_lsn_diff('$lsn1', '$lsn0') / 1e6, 1)") MB of WAL in all"
  sql "SELECT format('     %-34s %8s s  %8s MB of WAL  %7s full-page images', substr(s, 3), round(sum(total_exec_time)::numeric / 1000, 3),
                     round(sum(wal_bytes) / 1e6, 1), sum(wal_fpi))
         FROM (SELECT CASE WHEN query LIKE 'select min(metric_dt)%' THEN '1 time range (first read)'
                           WHEN query LIKE 'select ludra_attach_pelk_data%' THEN '2 ludra_attach_pelk_data'
                           WHEN query LIKE '%ludra_log_pelk_pages%' THEN '3   of which WAL-logging'
                           WHEN query LIKE 'REINDEX%' THEN '4   of which REINDEX'
                           WHEN query LIKE 'ANALYZE%' THEN '7 ANALYZE (in the background)'
                           WHEN query LIKE 'ALTER TABLE metric_archive ATTACH%' THEN '6 ATTACH PARTITION'
                           ELSE '0 CREATE TABLE of the chunk' END AS s, * FROM pg_stat_statements
                WHERE query LIKE 'select min(metric_dt)%' OR query LIKE 'select ludra_attach_pelk_data%'
                   OR query LIKE '%ludra_log_pelk_pages%' OR query LIKE 'REINDEX%' OR query LIKE 'ANALYZE%'
                   OR query LIKE 'ALTER TABLE metric_archive ATTACH%' OR query LIKE 'CREATE TABLE \"metric_archive_%') q
        GROUP BY s ORDER BY s"
  sed -n 's/.*Upload times of "'"$name"'": //p' "$work/tarvo.log" | tail -1 >"$work/steps-$name"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
copy_times=() tarvo_times=() cpu_times=() analyze_times=() step_files=() scraped_times=() scraped_cpu=()
echo "== $runs interleaved runs: tarvo load ($settings, WAL-logging $( ((wal_logging)) && echo on || echo off)) and COPY"
# tarvo_uploads R: run R's Tarvo upload (instance bench-R), and with --scrape
# its scraped twin (instance scrpd-R: as long, so the same bytes and pages),
# the scraped one first in even runs.
tarvo_uploads() {
  local r=$1 order=(plain) control=""
  if ((scrape)); then
    control=control
    if ((r % 2)); then order=(plain scraped); else order=(scraped plain); fi
  fi
  for kind in "${order[@]}"; do
    if [[ $kind == plain ]]; then
      prepare "bench-$r" off
      tarvo_upload "metrics-$r.csv" $control
      tarvo_times+=("$upload_s") cpu_times+=("$cpu_s") analyze_times+=("$analyze_s")
      step_files+=("$work/steps-metrics-$r.csv")
    else
      prepare "scrpd-$r" off
      tarvo_upload "metrics-$r-scraped.csv" scrape
      scraped_times+=("$upload_s") scraped_cpu+=("$cpu_s")
    fi
  done
}

for ((r = 1; r <= runs; r++)); do
  echo "== run $r"
  if ((r % 2)); then
    prepare "bench-$r" off
    copy_upload "$r"
    tarvo_uploads "$r"
  else
    tarvo_uploads "$r"
    prepare "bench-$r" off
    copy_upload "$r"
  fi
done
echo "== one more upload with wal_compression = lz4"
prepare "bench-lz4" lz4
tarvo_upload metrics-lz4.csv
sql "ALTER SYSTEM SET wal_compression = 'off'"
sql "SELECT pg_reload_conf()" >/dev/null

echo "== checking"
copied=$(sql "SELECT count(*) FROM copy_archive WHERE instance_id = 'bench-1'")
loaded=$(sql "SELECT count(*) FROM metric_archive WHERE instance_id = 'bench-1'")
diff=$(sql "SELECT (SELECT count(*) FROM (TABLE copy_archive EXCEPT ALL TABLE metric_archive) a) +
                   (SELECT count(*) FROM (SELECT * FROM metric_archive WHERE instance_id <> 'bench-lz4' AND instance_id NOT LIKE 'scrpd-%'
                                          EXCEPT ALL TABLE copy_archive) b)")
echo "   rows of run 1: COPY $copied, tarvo $loaded; rows differing over all runs: $diff"
[[ "$copied" == "$rows" && "$loaded" == "$rows" && "$diff" == 0 ]] || exit 1

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
copy_s=$(median "${copy_times[@]}")
tarvo_s=$(median "${tarvo_times[@]}")
echo
echo "$bench_cpus_note"
echo "settings: $settings; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "per run: COPY ${copy_times[*]} s; tarvo ${tarvo_times[*]} s (CPU ${cpu_times[*]} s); medians below"
printf '%-34s %10s s  %14s rows/s\n' "CREATE TABLE + COPY + ATTACH" "$copy_s" "$(per_second "$rows" "$copy_s")"
printf '%-34s %10s s  %14s rows/s\n' "tarvo load (file to tarvo_swap)" "$tarvo_s" "$(per_second "$rows" "$tarvo_s")"
printf '%-34s %10s s\n' "  then its ANALYZE, not waited for" "$(median "${analyze_times[@]}")"
printf '%-34s %10s s\n' "tarvo CPU time (user+sys)" "$(median "${cpu_times[@]}")"
if ((scrape)); then
  echo "(the uploads above ran beside the same scraper against a port where nothing listens)"
  echo "scraped every 100 ms: tarvo ${scraped_times[*]} s (CPU ${scraped_cpu[*]} s);" \
    "scrapes: $(grep -c '^ok' "$work/scrapes") answered, $(grep -c '^failed' "$work/scrapes") failed"
  printf '%-34s %10s s  %14s rows/s\n' "tarvo load, scraped every 100 ms" "$(median "${scraped_times[@]}")" \
    "$(per_second "$rows" "$(median "${scraped_times[@]}")")"
  printf '%-34s %10s s\n' "  its CPU time (user+sys)" "$(median "${scraped_cpu[@]}")"
fi
printf '%-34s %10sx\n' "tarvo speed-up" "$(python3 -c "print(f'{$copy_s / $tarvo_s:.2f}')")"
echo "where tarvo's time goes (medians of the DEBUG line per step):"
python3 - "${step_files[@]}" <<'PY'
import re, statistics, sys
runs = []
for path in sys.argv[1:]:
    text = open(path).read()
    runs.append({k.strip(): float(v) for k, v in re.findall(r'([A-Za-z ]+?) ([0-9.]+) s', text.replace(';', ','))})
for step in ['validation', 'chunk', 'load', 'flush', 'time range', 'attach function', 'ATTACH', 'move', 'total']:
    values = [r[step] for r in runs if step in r]
    if values:
        print(f'  {step:<32} {statistics.median(values):10.3f} s')
PY
