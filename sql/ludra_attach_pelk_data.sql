-- Server side of Tarvo for PostgreSQL 15: takes the relation files that the
-- Pelk direct loader wrote behind the server's back into use. Install once
-- per database, as the role Tarvo connects with (or a superuser):
--
--   psql -v ON_ERROR_STOP=1 -d DBNAME -f sql/ludra_attach_pelk_data.sql
--
-- The extension ludra_pelk (server/, installed into the server's directories
-- by scripts/setup or the package) must be installed on the server first.
-- See docs/attach-function.md for what the functions do and why.

-- ludra_log_pelk_pages(VARIADIC regclass[]): WAL-logs the pages the loader
-- wrote, so that standbys and WAL archives get them (a trusted extension: a
-- role with CREATE on the database may create it). Tarvo logs the pages of a
-- running load ahead with ludra_log_pelk_pages_upto() (version 1.1), where
-- the extension has it: an older one is updated (by its owner).
CREATE EXTENSION IF NOT EXISTS ludra_pelk;
DO $update$
BEGIN
  IF (SELECT extversion FROM pg_extension WHERE extname = 'ludra_pelk')
     <> (SELECT default_version FROM pg_available_extensions WHERE name = 'ludra_pelk') THEN
    ALTER EXTENSION ludra_pelk UPDATE;
  END IF;
END
$update$;

-- ludra_attach_pelk_data(chunk): called for every chunk after the load and
-- before ALTER TABLE ... ATTACH PARTITION.
CREATE OR REPLACE FUNCTION ludra_attach_pelk_data(chunk regclass)
RETURNS void
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $fn$
BEGIN
  -- First of all, before anything reads (and so prunes and dirties) the
  -- pages: every page of the chunk and of its TOAST relation goes to the WAL
  -- as a full-page image (nothing under wal_level minimal), but for those
  -- this session logged already while the loader was writing them.
  PERFORM ludra_log_pelk_pages(chunk);
  -- The loader writes heap pages only. The server looks TOAST values up
  -- through the index of the TOAST relation, which is still empty: rebuild
  -- it (REINDEX TABLE takes the TOAST relation's index along, and any index
  -- of the chunk itself). A chunk without indexes of its own whose TOAST
  -- relation got no page has nothing to index: its empty TOAST index, made
  -- with the table, is right as it stands.
  IF EXISTS (SELECT FROM pg_index WHERE indrelid = chunk)
     OR EXISTS (SELECT FROM pg_class
                WHERE oid = chunk AND reltoastrelid <> 0 AND pg_relation_size(reltoastrelid) > 0) THEN
    EXECUTE format('REINDEX TABLE %s', chunk);
  END IF;
  -- The chunk has no statistics yet (reltuples is -1): the caller runs
  -- ANALYZE when it suits it (Tarvo after ATTACH PARTITION, while it goes on
  -- with the next file).
END
$fn$;

-- ludra_attach_pelk_data(chunk, lob_relation, lob_columns): the same for a
-- chunk with large-object columns. `lob_relation` is the chunk's own
-- (loid oid, pageno int4, data bytea) table into which the loader wrote the
-- pieces of the large objects whose OIDs the chunk's `lob_columns` hold.
-- Every OID held there becomes a real large object with that OID (an empty
-- one when it has no pieces); then the pieces are written into it and the
-- piece table is dropped. An OID that already names a large object fails the
-- whole call, so nothing is ever written into an existing large object.
CREATE OR REPLACE FUNCTION ludra_attach_pelk_data(chunk regclass, lob_relation regclass, lob_columns text[])
RETURNS void
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $fn$
DECLARE
  refs text;
BEGIN
  -- The piece relation is logged too, although its rows reach the large
  -- objects through lo_put (WAL-logged itself) and it is dropped at the end:
  -- should the call fail, a standby keeps the same leftover as the primary.
  PERFORM ludra_log_pelk_pages(chunk, lob_relation);
  SELECT string_agg(format('SELECT %1$I AS o FROM %2$s WHERE %1$I IS NOT NULL', c, chunk), ' UNION ALL ')
    INTO refs
    FROM unnest(lob_columns) AS c;
  IF refs IS NOT NULL THEN
    EXECUTE format('SELECT count(lo_create(o)) FROM (SELECT DISTINCT o FROM (%s) r) s', refs);
    -- The loader cuts values into pieces of 2048 bytes, the server's own
    -- large-object page size (LOBLKSIZE), so piece n starts at n * 2048.
    -- Pieces of OIDs that no row holds (their record was dropped) are left out.
    EXECUTE format('SELECT count(lo_put(l.loid, l.pageno::bigint * 2048, l.data)) FROM %s l WHERE l.loid IN (%s)',
                   lob_relation, refs);
  END IF;
  EXECUTE format('DROP TABLE %s', lob_relation);
  -- As in the one-argument form (not called by name: the search path here
  -- holds only the system schemas).
  IF EXISTS (SELECT FROM pg_index WHERE indrelid = chunk)
     OR EXISTS (SELECT FROM pg_class
                WHERE oid = chunk AND reltoastrelid <> 0 AND pg_relation_size(reltoastrelid) > 0) THEN
    EXECUTE format('REINDEX TABLE %s', chunk);
  END IF;
END
$fn$;
