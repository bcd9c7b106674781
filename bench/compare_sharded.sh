#!/usr/bin/env bash
# What the coordinator of a sharded archive costs and what scanning its nodes
# at once gains. The same generated rows go into one server ("single") and
# into two nodes with a Tarvo each (instances below the middle one on node1,
# the rest on node2), whose coordinator holds postgres_fdw partitions
# (sql/ludra_archive_coordinator.sql). Then, interleaved round by round, each
# query in its own session after one unmeasured run (the coordinator's
# connections to the nodes open in that one), psql's \timing:
#   - a one-instance time-range query (an hour of one instance) on single and
#     on the coordinator;
#   - a whole-archive aggregate grouped by instance on single, on the
#     coordinator, and on the coordinator with enable_async_append off (the
#     nodes scanned one after the other).
# Reports the medians, and each server's upload rate (rows/s of `tarvo load`
# over its files, one server at a time), for the capacity arithmetic of
# docs/scale-out.md. Four throw-away clusters with the server's durable
# defaults; the coordinator's answers are checked against single's.
#
#   bench/compare_sharded.sh [options]
#     --cpus N        CPUs to pin the run to, 0..N-1 (default 2)
#     --instances N  instances (default 8)
#     --rows N       rows per instance, one file each (default 200000)
#     --rounds N     rounds of the interleaved queries (default 15)
#     --build DIR    build directory holding src/tarvo (default: build)
#     --keep         keep the work directory for inspection
set -euo pipefail
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_pin_cpus "$@"
cd "$(dirname "$0")/.."

instances=8 rows=200000 rounds=15 build=build keep=0
while (($#)); do
  case "$1" in
    --instances) instances=$2; shift ;;
    --rows) rows=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --build) build=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
((instances >= 2)) || { echo "--instances: at least 2" >&2; exit 2; }
require_built tarvo_bin "$build/src/tarvo"
work=$(mktemp -d /tmp/tarvo-sharded-bench.XXXXXX)
chmod 0755 "$work"
servers=(single node1 node2 coordinator)
tarvo_pid=""
cleanup() {
  if [[ -n "$tarvo_pid" ]]; then kill -TERM "$tarvo_pid" 2>/dev/null || true; fi
  for s in "${servers[@]}"; do scripts/pg-cluster stop "$work/$s" >/dev/null 2>&1 || true; done
  if ((keep)); then echo "kept $work"; else rm -rf -- "$work"; fi
}
trap cleanup EXIT
as_owner_exec=()
if [[ $(id -u) -eq 0 ]]; then as_owner_exec=(setpriv --reuid=postgres --regid=postgres --init-groups --); fi

# Zero-padded ids sort as numbers do: inst-01 .. inst-NN; node2 from the middle one.
inst() { printf 'inst-%02d' "$1"; }
split=$(inst $((instances / 2 + 1)))

echo "== generating $instances files of $rows rows"
mkdir -p "$work/files" "$work/bin"
install -m 0755 "$tarvo_bin" "$work/bin/tarvo"
step_ms=$((86400000 * 3 / rows))  # three days per instance
for ((i = 1; i <= instances; i++)); do
  bench/gen_metrics "$rows" --instance "$(inst "$i")" --start "2024-01-01 00:00:00" --step-ms "$step_ms" --seed "$i" \
    -o "$work/files/$(inst "$i").csv"
done
chmod -R a+rX "$work/files"

for s in "${servers[@]}"; do
  PG_CLUSTER_DURABLE=1 PG_CLUSTER_BUILD=$(realpath "$build") scripts/pg-cluster start "$work/$s" >/dev/null
done
on() { (source "$work/$1/env" && psql -X -q -v ON_ERROR_STOP=1 -At -h "$PGHOST" -p "$PGPORT" -U postgres -d postgres "${@:2}"); }
bench_pelk_config "$work/pelk.yml" "  checksum: true"

# upload SERVER INSTANCES_YAML FILE...: `tarvo load` over the files; prints rows/s.
upload() {
  local s=$1 range=$2 t0 t1
  shift 2
  mkdir -p "$work/csv-$s"
  cat >"$work/config-$s.yml" <<YAML
max_rotation_age: 0
csv_directory: $work/csv-$s
ludra_connection: host=$(source "$work/$s/env" && echo "$PGHOST") port=$(source "$work/$s/env" && echo "$PGPORT") dbname=postgres user=postgres
pelk_config: $work/pelk.yml
ludra_data: $work/$s/data
compact_period: off
$range
YAML
  cp "$@" "$work/csv-$s/"
  if [[ $(id -u) -eq 0 ]]; then chown -R postgres "$work/csv-$s"; fi
  t0=$(now)
  (cd / && exec "${as_owner_exec[@]}" "$work/bin/tarvo" load -c "$work/config-$s.yml") >"$work/tarvo-$s.log" 2>&1 &
  tarvo_pid=$!
  until [[ $(find "$work/csv-$s" -maxdepth 1 -name '*.csv' | wc -l) -eq 0 ]]; do
    kill -0 "$tarvo_pid" 2>/dev/null || { cat "$work/tarvo-$s.log" >&2; exit 1; }
    sleep 0.1
  done
  t1=$(now)
  kill -TERM "$tarvo_pid"
  wait "$tarvo_pid" || true
  tarvo_pid=""
  [[ -z $(find "$work/csv-$s/tarvo_error" -type f 2>/dev/null) ]] || { cat "$work/tarvo-$s.log" >&2; exit 1; }
  on "$s" -c "ANALYZE"
  per_second $(($# * rows)) "$(elapsed "$t0" "$t1")"
}
low=() high=()
for ((i = 1; i <= instances; i++)); do
  if [[ "$(inst "$i")" < "$split" ]]; then low+=("$work/files/$(inst "$i").csv"); else high+=("$work/files/$(inst "$i").csv"); fi
done
echo "== uploading: single, node1 (below $split), node2 (from $split), one at a time"
rate_single=$(upload single "" "$work"/files/*.csv)
rate_node1=$(upload node1 "instances: {to: $split}" "${low[@]}")
rate_node2=$(upload node2 "instances: {from: $split}" "${high[@]}")

bytes_per_row=$(on single -c "SELECT round(sum(pg_total_relation_size(inhrelid)) / $((instances * rows)).0)
                               FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass")
echo "== the coordinator"
on coordinator -f sql/ludra_archive_coordinator.sql >/dev/null
for n in node1 node2; do
  from=NULL to=NULL
  if [[ $n == node1 ]]; then to="'$split'"; else from="'$split'"; fi
  on coordinator -c "SELECT ludra_archive_add_node('$n', '$(source "$work/$n/env" && echo "$PGHOST")',
                       $(source "$work/$n/env" && echo "$PGPORT"), 'postgres', $from, $to)" >/dev/null
done
on coordinator -c "SELECT node || ' ' || range || ' ' || reachable FROM ludra_archive_nodes"

one="SELECT count(*), avg(value), max(count) FROM metric_archive WHERE instance_id = '$(inst 2)'
       AND metric_dt >= '2024-01-02 10:00' AND metric_dt < '2024-01-02 11:00'"
all="SELECT instance_id, count(*), avg(value), sum(count), min(metric_dt), max(metric_dt)
       FROM metric_archive GROUP BY instance_id ORDER BY instance_id"
# The coordinator's answers are single's (the values summed as numeric: a
# sum of doubles depends on the order of the rows, which differs).
check="SELECT instance_id, count(*), sum(value::numeric), sum(count), min(metric_dt), max(metric_dt)
         FROM metric_archive GROUP BY instance_id ORDER BY instance_id"
diff <(on single -c "$check") <(on coordinator -c "$check") >&2 || { echo "coordinator differs" >&2; exit 1; }
one_check=${one/avg(value)/sum(value::numeric)}
diff <(on single -c "$one_check") <(on coordinator -c "$one_check") >&2 || { echo "coordinator differs" >&2; exit 1; }
echo "   the coordinator's answers are single's"
echo "--- plans on the coordinator"
on coordinator -c "EXPLAIN (VERBOSE, COSTS OFF) $one" -c "EXPLAIN (VERBOSE, COSTS OFF) $all" | grep -v '^ *Output:'

# ms SERVER SETTING QUERY: the second run's time in one session.
ms() {
  on "$1" -c '\timing on' -c "$2" -c "$3" -c "$3" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -1
}
variants=("one single" "one coordinator" "all single" "all coordinator" "all coordinator-serial")
declare -A times
for ((r = 0; r < rounds; r++)); do
  for v in "${variants[@]}"; do
    read -r query target <<<"$v"
    setting="SET enable_async_append = on"
    [[ $target == coordinator-serial ]] && setting="SET enable_async_append = off"
    server=${target%-serial}
    q=$one
    [[ $query == all ]] && q=$all
    times[$v]+="$(ms "$server" "$setting" "$q") "
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo
echo "$bench_cpus_note"
echo "$instances instances x $rows rows ($((instances * rows)) rows); $rounds rounds; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-58s %10s\n' "upload, tarvo load, single (all rows)" "$rate_single rows/s"
printf '%-58s %10s\n' "upload, tarvo load, node1 (half)" "$rate_node1 rows/s"
printf '%-58s %10s\n' "upload, tarvo load, node2 (half)" "$rate_node2 rows/s"
printf '%-58s %10s\n' "disk per row on single (pg_total_relation_size / rows)" "$bytes_per_row bytes"
printf '%-58s %10s\n' "one instance, one hour: single (median ms)" "$(median "${times[one single]}")"
printf '%-58s %10s\n' "one instance, one hour: coordinator" "$(median "${times[one coordinator]}")"
printf '%-58s %10s\n' "whole archive grouped by instance: single" "$(median "${times[all single]}")"
printf '%-58s %10s\n' "whole archive grouped by instance: coordinator, async" "$(median "${times[all coordinator]}")"
printf '%-58s %10s\n' "whole archive grouped by instance: coordinator, serial" \
  "$(median "${times[all coordinator-serial]}")"
