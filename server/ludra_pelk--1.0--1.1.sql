-- ludra_pelk 1.0 to 1.1: the pages of a running load can be WAL-logged ahead
\echo Use "ALTER EXTENSION ludra_pelk UPDATE" to load this file. \quit
CREATE FUNCTION ludra_log_pelk_pages_upto(relation regclass, table_blocks bigint, toast_blocks bigint)
RETURNS bigint
LANGUAGE c STRICT VOLATILE
AS 'MODULE_PATHNAME', 'ludra_log_pelk_pages_upto';

COMMENT ON FUNCTION ludra_log_pelk_pages_upto(regclass, bigint, bigint) IS
  'While a load writes the table: WAL-logs its first table_blocks blocks and the first toast_blocks of its TOAST table, as far as this session has not; ludra_log_pelk_pages then logs only the rest';
