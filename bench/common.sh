# Shared by the comparison scripts (sourced, not run): CPU pinning, timing
# helpers and the metrics table that bench/gen_metrics writes rows for.

# bench_pin_cpus "$@": the first call runs the calling script again under
# `taskset` on CPUs 0..N-1 (`--cpus N` among the arguments, default 2: the
# reference machine's size), without the `--cpus` argument, so that the
# cluster, the loaders and psql started from it all share those CPUs, as they
# do where users run them. In the pinned run it sets bench_cpus_note, the line
# each script prints at its start and beside its figures. A script calls it
# before it parses its own arguments.
bench_pin_cpus() {
  if [[ -n "${BENCH_PINNED_CPUS:-}" ]]; then
    local unit=CPUs
    [[ "$BENCH_PINNED_CPUS" == 1 ]] && unit=CPU
    bench_cpus_note="pinned to $BENCH_PINNED_CPUS $unit (taskset -c $BENCH_PINNED_LIST; --cpus N to change)"
    echo "== $bench_cpus_note"
    return 0
  fi
  local cpus=2 args=() list i
  while (($#)); do
    if [[ "$1" == --cpus ]]; then
      (($# >= 2)) || { echo "$(basename "$0" .sh): --cpus needs a number" >&2; exit 2; }
      cpus=$2; shift 2
    else
      args+=("$1"); shift
    fi
  done
  local online
  online=$(nproc --all)
  if ! [[ "$cpus" =~ ^[1-9][0-9]*$ ]] || ((cpus > online)); then
    echo "$(basename "$0" .sh): --cpus $cpus: give 1 to $online" >&2
    exit 2
  fi
  list=0
  for ((i = 1; i < cpus; i++)); do list+=",$i"; done
  command -v taskset >/dev/null || { echo "$(basename "$0" .sh): taskset (util-linux) is needed" >&2; exit 2; }
  BENCH_PINNED_CPUS=$cpus BENCH_PINNED_LIST=$list exec taskset -c "$list" "$(realpath "$0")" "${args[@]}"
}

# require_built VAR PATH: VAR becomes PATH made absolute; the script ends
# when the program is not there.
require_built() {
  local path
  path=$(realpath -m -- "$2")
  [[ -x "$path" ]] || { echo "$(basename "$0" .sh): $path not found; build first" >&2; exit 2; }
  printf -v "$1" '%s' "$path"
}

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
per_second() { python3 -c "print(f'{$1 / $2:,.0f}')"; }

# The columns of the generated CSV as SQL and as a Pelk table description.
metrics_columns="instance_id text NOT NULL, metric_dt timestamp NOT NULL, metric_name text NOT NULL,
         value double precision NOT NULL, count bigint NOT NULL, tag text"
metrics_fields() {
  cat <<'YAML'
  fields:
    instance_id: text
    metric_dt: timestamp
    metric_name: text
    value: double precision
    count: bigint
    tag: text [nullable]
YAML
}

# bench_pelk_config FILE GENERAL: a Pelk configuration of the metrics table
# in FILE, with GENERAL as the lines of its `general` section.
bench_pelk_config() {
  cat >"$1" <<YAML
general:
$2
input:
  delimiter: ','
  double_quote: true
output:
  oid: 0
table:
  name: metric_archive
$(metrics_fields)
YAML
}

# bench_tarvo_config [EXTRA]: $work/config.yml for `tarvo` on $work/csv and
# the cluster of the environment (PGHOST, PGPORT, PGDATA), with $work/pelk.yml
# and the lines EXTRA.
bench_tarvo_config() {
  cat >"$work/config.yml" <<YAML
max_rotation_age: 0
csv_directory: $work/csv
ludra_connection: host=$PGHOST port=$PGPORT dbname=postgres user=postgres
pelk_config: $work/pelk.yml
ludra_data: $PGDATA
${1:-}
YAML
}

# bench_metrics_csv ROWS: $work/metrics.csv holding ROWS generated rows,
# readable by the server's OS user.
bench_metrics_csv() {
  echo "== generating $1 rows"
  bench/gen_metrics "$1" -o "$work/metrics.csv"
  chmod 0644 "$work/metrics.csv"
  echo "   $(du -h "$work/metrics.csv" | cut -f1) of CSV"
}

# bench_durable_cluster: a cluster in $work/cluster with the server's durable
# defaults (a commit waits for its WAL on disk, as pelk waits for its flush);
# its settings (PGDATA, ...) are set and exported for psql and sql().
bench_durable_cluster() {
  PG_CLUSTER_DURABLE=1 scripts/pg-cluster start "$work/cluster" >/dev/null
  # shellcheck disable=SC1091
  source "$work/cluster/env"
  export PGHOST PGPORT PGUSER PGDATABASE
}
sql() { psql -X -q -v ON_ERROR_STOP=1 -At -c "$1"; }

# Runs a command as the server's OS user (`postgres` when root).
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# bench_work PREFIX: a fresh work directory in $work, readable by the server's
# OS user; at exit its cluster ($work/cluster) is stopped and the directory
# removed, unless keep=1.
bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 0755 "$work"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  scripts/pg-cluster stop "$work/cluster" >/dev/null 2>&1 || true
  if ((keep)); then echo "kept $work"; else rm -rf -- "$work"; fi
}
