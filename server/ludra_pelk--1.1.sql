-- ludra_pelk 1.1 (created by sql/ludra_attach_pelk_data.sql)
\echo Use "CREATE EXTENSION ludra_pelk" to load this file. \quit

CREATE FUNCTION ludra_log_pelk_pages(VARIADIC relations regclass[])
RETURNS bigint
LANGUAGE c STRICT VOLATILE
AS 'MODULE_PATHNAME', 'ludra_log_pelk_pages';

COMMENT ON FUNCTION ludra_log_pelk_pages(regclass[]) IS
  'WAL-logs every page of the given tables and their TOAST tables as full-page images (not under wal_level minimal); returns the number of pages';

CREATE FUNCTION ludra_log_pelk_pages_upto(relation regclass, table_blocks bigint, toast_blocks bigint)
RETURNS bigint
LANGUAGE c STRICT VOLATILE
AS 'MODULE_PATHNAME', 'ludra_log_pelk_pages_upto';

COMMENT ON FUNCTION ludra_log_pelk_pages_upto(regclass, bigint, bigint) IS
  'While a load writes the table: WAL-logs its first table_blocks blocks and the first toast_blocks of its TOAST table, as far as this session has not; ludra_log_pelk_pages then logs only the rest';
