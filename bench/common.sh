# Shared by the comparison scripts (sourced, not run): timing helpers and the
# metrics table that bench/gen_metrics writes rows for.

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
