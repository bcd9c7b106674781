#!/usr/bin/env bash
# What the first read of a directly loaded table costs, with and without the
# WAL-logging of its pages before it (ludra_log_pelk_pages, the first step of
# the attach function). Pelk loads the same CSV file into two new tables of a
# throw-away cluster with the server's durable defaults (data checksums on);
# after a checkpoint the script reads the time range of each twice
# (`select min(metric_dt), max(metric_dt)`), the second table after
# WAL-logging its pages, and prints the time and WAL of every step.
#
#   bench/first_read.sh [ROWS] [--build DIR] [--cpus N] [--keep]
#
# ROWS defaults to 2000000; --cpus N pins the run to CPUs 0..N-1 (default 2).
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_pin_cpus "$@"
cd "$(dirname "$0")/.."

rows=2000000 build=build keep=0
while (($#)); do
  case "$1" in
    --build) build=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) rows=$1 ;;
  esac
  shift
done
require_built pelk "$build/pelk/pelk"

bench_work pelk-first-read

echo "== generating $rows rows"
bench/gen_metrics "$rows" -o "$work/metrics.csv"
chmod 0644 "$work/metrics.csv"

PG_CLUSTER_DURABLE=1 PG_CLUSTER_BUILD=$(realpath "$build") scripts/pg-cluster start "$work/cluster" >/dev/null
# shellcheck disable=SC1091
source "$work/cluster/env"
sql() { psql -X -q -v ON_ERROR_STOP=1 -At -c "$1"; }

for t in plain logged; do
  sql "CREATE TABLE $t ($metrics_columns)"
  relpath=$(sql "SELECT pg_relation_filepath('$t')")
  cat >"$work/pelk.yml" <<YML
general:
  threads: 2
  chunk_size: 1000
data_source:
  csv:
    delimiter: ","
output:
  oid: $(basename "$relpath")
  toast_oid: $(sql "SELECT reltoastrelid FROM pg_class WHERE oid = '$t'::regclass")
table:
  name: $t
$(metrics_fields)
YML
  chmod 0644 "$work/pelk.yml"
  as_owner "$pelk" load --config "$work/pelk.yml" --input "$work/metrics.csv" \
    --output "$PGDATA/$(dirname "$relpath")"
done
sql "CHECKPOINT"

# step LABEL SQL: runs SQL, prints its time (the server's, through psql's
# \timing) and the WAL it wrote.
step() {
  local lsn0 ms
  lsn0=$(sql "SELECT pg_current_wal_insert_lsn()")
  ms=$(psql -X -q -v ON_ERROR_STOP=1 -At -c '\timing on' -c "$2" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p')
  printf '%-44s %8s s  %8s MB of WAL\n' "$1" "$(python3 -c "print(f'{$ms / 1000:.3f}')")" \
    "$(sql "SELECT round(pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '$lsn0') / 1e6, 1)")"
}
echo "== $(sql "SELECT pg_relation_size('plain') / 8192") pages per table; $bench_cpus_note"
step "without WAL-logging: first read" "SELECT min(metric_dt), max(metric_dt) FROM plain"
step "without WAL-logging: second read" "SELECT min(metric_dt), max(metric_dt) FROM plain"
step "ludra_log_pelk_pages" "SELECT ludra_log_pelk_pages('logged')"
step "after WAL-logging: first read" "SELECT min(metric_dt), max(metric_dt) FROM logged"
step "after WAL-logging: second read" "SELECT min(metric_dt), max(metric_dt) FROM logged"
