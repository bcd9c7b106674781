-- The coordinator of an archive spread over several servers ("nodes"), each
-- with its own Tarvo that takes one range of instance ids. The coordinator
-- holds no rows: its metric_archive is partitioned by range on instance_id
-- into postgres_fdw foreign tables, one per node, each pointing at that
-- node's metric_archive. Queries on it are pruned to the nodes that can hold
-- an instance, conditions and grouped aggregates are pushed down to the nodes
-- (each node prunes its own partitions), and several nodes are scanned at
-- once. Install once, as a superuser (or as a role allowed to use
-- postgres_fdw, see docs/scale-out.md), in the coordinator's database:
--
--   psql -v ON_ERROR_STOP=1 -d DBNAME -f sql/ludra_archive_coordinator.sql
--
-- then, per node:
--
--   SELECT ludra_archive_add_node('east', 'db-east.example', 5432, 'metrics', NULL, 'm');
--   SELECT ludra_archive_add_node('west', 'db-west.example', 5432, 'metrics', 'm', NULL);
--   SELECT * FROM ludra_archive_nodes;
--
-- Running the script again is harmless. Every name and value a caller gives
-- reaches SQL through format('%I' / '%L') only.

-- Aggregates reach the nodes only with partitionwise aggregation, which is off
-- by default: without it even count(*) fetches every row to the coordinator.
-- Set for the coordinator's database (new sessions), if this role may.
DO $settings$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET enable_partitionwise_aggregate = on', current_database());
EXCEPTION WHEN insufficient_privilege THEN
  RAISE WARNING 'enable_partitionwise_aggregate is left as it is: only the owner of database % may set it for the '
                'database', quote_ident(current_database())
    USING HINT = 'ALTER DATABASE ... SET enable_partitionwise_aggregate = on (or SET it per session); without it '
                 'aggregates fetch every row from the nodes.';
END
$settings$;

-- ludra_archive_add_node(node, host, port, dbname, instance_from, instance_to):
-- the node's foreign server, a user mapping for the calling role, and its
-- partition of metric_archive for instance ids from instance_from (inclusive)
-- to instance_to (exclusive) in the byte order of the C collation (NULL: an
-- open end), the range its Tarvo takes (`instances` in its configuration).
-- The first call creates metric_archive with the node's own columns; later
-- nodes must have the same ones. Overlapping ranges are refused. One
-- transaction: on any error nothing is left behind.
--   node_user     the role on the node (default: the calling role's name)
--   node_password stored in the user mapping, which only superusers and the
--                 mapped role can read; leave it NULL where the node trusts
--                 the coordinator's host (peer, cert, or a .pgpass of the
--                 coordinator server's OS user; superusers only)
--   node_schema   the schema of the node's metric_archive
CREATE OR REPLACE FUNCTION ludra_archive_add_node(node text, host text, port integer, dbname text,
                                                  instance_from text, instance_to text,
                                                  node_user text DEFAULT NULL, node_password text DEFAULT NULL,
                                                  node_schema text DEFAULT 'public')
RETURNS void
LANGUAGE plpgsql
SET search_path FROM CURRENT
SET client_min_messages = warning  -- not the scratch import's notices
AS $fn$
DECLARE
  server text := 'ludra_node_' || node;
  part text := 'metric_archive_node_' || node;
  scratch text := 'ludra_archive_import_' || pg_backend_pid();
  archive regclass;
  imported regclass;
  wanted text;
  node_columns text;
  own_columns text;
  instances text := format('from %s to %s', coalesce(quote_literal(instance_from), 'the lowest'),
                           coalesce(quote_literal(instance_to), 'the highest'));
BEGIN
  IF node IS NULL OR node !~ '^[a-z][a-z0-9_]{0,39}$' THEN
    RAISE EXCEPTION 'node name % is not usable', quote_nullable(node)
      USING HINT = 'A node name is 1 to 40 lower-case letters, digits and underscores, beginning with a letter.';
  END IF;
  IF host IS NULL OR dbname IS NULL OR port IS NULL OR port NOT BETWEEN 1 AND 65535 THEN
    RAISE EXCEPTION 'node %: host, dbname and a port from 1 to 65535 are needed', node;
  END IF;
  IF instance_from COLLATE "C" >= instance_to COLLATE "C" THEN
    RAISE EXCEPTION 'node %: the range of instances % holds no instance', node, instances
      USING HINT = 'instance_from (inclusive) must sort below instance_to (exclusive), byte by byte.';
  END IF;
  -- One change of the set of nodes at a time.
  PERFORM pg_advisory_xact_lock(hashtext('ludra_archive_nodes'));
  IF EXISTS (SELECT FROM pg_foreign_server s WHERE s.srvname = server) THEN
    RAISE EXCEPTION 'node % exists already', node
      USING HINT = 'ludra_archive_remove_node() first, in the same transaction to change its range.';
  END IF;

  IF NOT EXISTS (SELECT FROM pg_extension e WHERE e.extname = 'postgres_fdw') THEN
    CREATE EXTENSION postgres_fdw;
  END IF;
  EXECUTE format('CREATE SERVER %I FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host %L, port %L, dbname %L, '
                 'async_capable %L, fetch_size %L, connect_timeout %L)',
                 server, host, port::text, dbname, 'true', '10000', '10');
  EXECUTE format('CREATE USER MAPPING FOR CURRENT_USER SERVER %I OPTIONS (user %L%s)', server,
                 coalesce(node_user, current_user),
                 CASE WHEN node_password IS NULL THEN '' ELSE format(', password %L', node_password) END);

  -- The node's columns, read from the node through a scratch import.
  EXECUTE format('CREATE SCHEMA %I', scratch);
  EXECUTE format('IMPORT FOREIGN SCHEMA %I LIMIT TO (metric_archive) FROM SERVER %I INTO %I '
                 'OPTIONS (import_collate %L, import_default %L)', node_schema, server, scratch, 'false', 'false');
  imported := to_regclass(format('%I.%I', scratch, 'metric_archive'));
  IF imported IS NULL THEN
    RAISE EXCEPTION 'node % has no table %.metric_archive', node, quote_ident(node_schema)
      USING HINT = 'The node''s Tarvo creates it at its first pass; start it first.';
  END IF;
  IF NOT EXISTS (SELECT FROM pg_attribute a WHERE a.attrelid = imported AND a.attname = 'instance_id'
                                              AND NOT a.attisdropped) THEN
    RAISE EXCEPTION 'the metric_archive of node % has no column instance_id', node;
  END IF;
  -- Names and types (collations aside), for comparing with the coordinator's.
  SELECT string_agg(format('%I %s', a.attname, format_type(a.atttypid, a.atttypmod)), ', ' ORDER BY a.attnum)
    INTO node_columns FROM pg_attribute a WHERE a.attrelid = imported AND a.attnum > 0 AND NOT a.attisdropped;

  archive := to_regclass('metric_archive');
  IF archive IS NULL THEN
    -- instance_id in the C collation: the partition bounds compare bytes, as
    -- the nodes' Tarvo does, and equality conditions prune (the condition's
    -- collation must be the key's).
    SELECT string_agg(format('%I %s%s%s', a.attname, format_type(a.atttypid, a.atttypmod),
                             CASE WHEN a.attname = 'instance_id' THEN ' COLLATE "C"' ELSE '' END,
                             CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END), ', ' ORDER BY a.attnum)
      INTO wanted FROM pg_attribute a WHERE a.attrelid = imported AND a.attnum > 0 AND NOT a.attisdropped;
    EXECUTE format('CREATE TABLE metric_archive (%s) PARTITION BY RANGE (instance_id)', wanted);
    archive := 'metric_archive'::regclass;
    COMMENT ON TABLE metric_archive IS
      'Coordinator of a sharded archive: one postgres_fdw partition per node (ludra_archive_nodes)';
  ELSE
    IF NOT EXISTS (SELECT FROM pg_partitioned_table p JOIN pg_attribute a
                                 ON a.attrelid = p.partrelid AND a.attnum = p.partattrs[0]
                    WHERE p.partrelid = archive AND p.partnatts = 1 AND p.partstrat = 'r'
                      AND a.attname = 'instance_id') THEN
      RAISE EXCEPTION 'metric_archive here is not a coordinator''s (partitioned by range on instance_id alone)'
        USING HINT = 'Run this in the coordinator''s database, not in a node''s.';
    END IF;
    SELECT string_agg(format('%I %s', a.attname, format_type(a.atttypid, a.atttypmod)), ', ' ORDER BY a.attnum)
      INTO own_columns FROM pg_attribute a WHERE a.attrelid = archive AND a.attnum > 0 AND NOT a.attisdropped;
    IF own_columns IS DISTINCT FROM node_columns THEN
      RAISE EXCEPTION 'the metric_archive of node % has other columns than the coordinator''s', node
        USING DETAIL = format('node: (%s); coordinator: (%s)', node_columns, own_columns);
    END IF;
  END IF;
  EXECUTE format('DROP SCHEMA %I CASCADE', scratch);

  BEGIN
    EXECUTE format('CREATE FOREIGN TABLE %I PARTITION OF metric_archive FOR VALUES FROM (%s) TO (%s) '
                   'SERVER %I OPTIONS (schema_name %L, table_name %L)',
                   part, coalesce(quote_literal(instance_from), 'MINVALUE'),
                   coalesce(quote_literal(instance_to), 'MAXVALUE'), server, node_schema, 'metric_archive');
  EXCEPTION WHEN invalid_object_definition THEN
    RAISE EXCEPTION 'the instances of node % (%) overlap those of another node', node, instances
      USING DETAIL = SQLERRM, HINT = 'SELECT * FROM ludra_archive_nodes shows every node''s range.';
  END;
END
$fn$;

-- ludra_archive_remove_node(node): its partition, user mappings and foreign
-- server. The node's rows stay on the node.
CREATE OR REPLACE FUNCTION ludra_archive_remove_node(node text)
RETURNS void
LANGUAGE plpgsql
SET search_path FROM CURRENT
SET client_min_messages = warning  -- not the cascade's notices
AS $fn$
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('ludra_archive_nodes'));
  IF NOT EXISTS (SELECT FROM pg_foreign_server s WHERE s.srvname = 'ludra_node_' || node) THEN
    RAISE EXCEPTION 'no node %', quote_nullable(node);
  END IF;
  EXECUTE format('DROP SERVER %I CASCADE', 'ludra_node_' || node);
END
$fn$;

-- Whether the calling role reaches the node's metric_archive now (a one-row
-- remote query); the reason why not as a NOTICE.
CREATE OR REPLACE FUNCTION ludra_archive_node_reachable(node text)
RETURNS boolean
LANGUAGE plpgsql
SET search_path FROM CURRENT
AS $fn$
BEGIN
  EXECUTE format('SELECT FROM %I LIMIT 1', 'metric_archive_node_' || node);
  RETURN true;
EXCEPTION WHEN OTHERS THEN
  RAISE NOTICE 'node %: %', node, SQLERRM;
  RETURN false;
END
$fn$;

-- The nodes: where they are, the instances they take (the partition bound),
-- and whether they answer now.
CREATE OR REPLACE VIEW ludra_archive_nodes AS
SELECT substr(s.srvname, length('ludra_node_') + 1) AS node,
       (SELECT o.option_value FROM pg_options_to_table(s.srvoptions) o WHERE o.option_name = 'host') AS host,
       (SELECT o.option_value FROM pg_options_to_table(s.srvoptions) o WHERE o.option_name = 'port')::integer
         AS port,
       (SELECT o.option_value FROM pg_options_to_table(s.srvoptions) o WHERE o.option_name = 'dbname') AS dbname,
       regexp_replace(pg_get_expr(c.relpartbound, c.oid), '^FOR VALUES ', '') AS range,
       ludra_archive_node_reachable(substr(s.srvname, length('ludra_node_') + 1)) AS reachable
  FROM pg_inherits i
  JOIN pg_class c ON c.oid = i.inhrelid
  JOIN pg_foreign_table ft ON ft.ftrelid = c.oid
  JOIN pg_foreign_server s ON s.oid = ft.ftserver
 WHERE i.inhparent = to_regclass('metric_archive') AND s.srvname LIKE 'ludra\_node\_%'
 ORDER BY 1;
