-- ludra_pelk 1.0 (created by sql/ludra_attach_pelk_data.sql)
\echo Use "CREATE EXTENSION ludra_pelk" to load this file. \quit

CREATE FUNCTION ludra_log_pelk_pages(VARIADIC relations regclass[])
RETURNS bigint
LANGUAGE c STRICT VOLATILE
AS 'MODULE_PATHNAME', 'ludra_log_pelk_pages';

COMMENT ON FUNCTION ludra_log_pelk_pages(regclass[]) IS
  'WAL-logs every page of the given tables and their TOAST tables as full-page images (not under wal_level minimal); returns the number of pages';
