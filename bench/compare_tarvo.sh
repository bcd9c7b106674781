#!/usr/bin/env bash
# End to end: one metrics CSV file uploaded by `tarvo load` (validation, chunk
# table, direct load, attach function, ATTACH PARTITION) against what a
# client would do with SQL (a new table, COPY, the time range, ATTACH
# PARTITION), on the same data and one throw-away cluster with the server's
# durable defaults.
#
#   bench/compare_tarvo.sh [ROWS] [--build DIR] [--threads N] [--chunk-size N] [--keep]
#
# ROWS defaults to 4000000. Prints both times, rows per second and the ratio,
# and checks that both archives hold the same rows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rows=4000000 build=build threads=2 chunk_size=1000 keep=0
while (($#)); do
  case "$1" in
    --build) build=$2; shift ;;
    --threads) threads=$2; shift ;;
    --chunk-size) chunk_size=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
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

PG_CLUSTER_DURABLE=1 scripts/pg-cluster start "$work/cluster" >/dev/null
# shellcheck disable=SC1091
source "$work/cluster/env"
sql() { psql -X -q -v ON_ERROR_STOP=1 -At -c "$1"; }
psql -X -q -v ON_ERROR_STOP=1 -f sql/ludra_attach_pelk_data.sql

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

echo "== tarvo load ($threads worker threads, chunk_size $chunk_size)"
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
cp "$work/metrics.csv" "$work/csv/metrics.csv"
if [[ $(id -u) -eq 0 ]]; then chown -R postgres "$work/csv"; fi
sql "CHECKPOINT"
sync
t0=$(now)
(cd / && exec "${as_owner[@]}" "$work/bin/tarvo" load -c "$work/config.yml") >"$work/tarvo.log" 2>&1 &
tarvo_pid=$!
until [[ -e "$work/csv/tarvo_swap/metrics.csv" || -e "$work/csv/tarvo_error/metrics.csv" ]]; do
  kill -0 "$tarvo_pid" 2>/dev/null || break
  sleep 0.02
done
t1=$(now)
tarvo_s=$(elapsed "$t0" "$t1")
kill -TERM "$tarvo_pid" 2>/dev/null || true
wait "$tarvo_pid" || true
tarvo_pid=""
if [[ ! -e "$work/csv/tarvo_swap/metrics.csv" ]]; then
  cat "$work/tarvo.log"
  echo "compare_tarvo: tarvo did not upload the file" >&2
  exit 1
fi

echo "== checking"
copied=$(sql "SELECT count(*) FROM copy_archive")
loaded=$(sql "SELECT count(*) FROM metric_archive")
diff=$(sql "SELECT (SELECT count(*) FROM (TABLE copy_archive EXCEPT ALL TABLE metric_archive) a) +
                   (SELECT count(*) FROM (TABLE metric_archive EXCEPT ALL TABLE copy_archive) b)")
echo "   rows: COPY $copied, tarvo $loaded, differing $diff"
[[ "$copied" == "$rows" && "$loaded" == "$rows" && "$diff" == 0 ]] || exit 1

echo
printf '%-34s %10s s  %14s rows/s\n' "COPY + ATTACH PARTITION" "$copy_s" "$(per_second "$rows" "$copy_s")"
printf '%-34s %10s s  %14s rows/s\n' "tarvo (validate, load, attach)" "$tarvo_s" "$(per_second "$rows" "$tarvo_s")"
printf '%-34s %10sx\n' "tarvo speed-up" "$(python3 -c "print(f'{$copy_s / $tarvo_s:.2f}')")"
