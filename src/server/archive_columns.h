#pragma once
// The columns of `metric_archive` held against the table description: what
// the server's catalogue says, what the description asks for, and what it
// takes to bring the two together. Pure functions; schema.h reads the
// catalogue and runs the statements.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/types.h"

namespace tarvo {

// One column as the server shows it: name, type as format_type() renders it
// ("character varying(32)", "timestamp without time zone"), NOT NULL.
struct ArchiveColumn {
  std::string name;
  std::string type;
  bool not_null = false;

  friend bool operator==(const ArchiveColumn&, const ArchiveColumn&) = default;
};

// The server's rendering of a described type, as the catalogue shows a
// column created from generate_create_table (serials are their integers).
[[nodiscard]] std::string server_type_name(const pelk::PgType& type);

// The table description as the catalogue would show metric_archive created
// from it; a field named in `lob_columns` is an oid.
[[nodiscard]] std::vector<ArchiveColumn> described_columns(std::span<const pelk::FieldDescription> fields,
                                                           std::span<const std::string> lob_columns);

// What it takes to make `archive` (the catalogue's columns, in order) match
// `described`.
struct ColumnChanges {
  // Nullable columns new at the end of the description: each one an ALTER
  // TABLE ... ADD COLUMN that the server does without rewriting a row.
  std::vector<ArchiveColumn> additions;
  // Every other difference, one text each, naming the column and the
  // statement or change of the description that reconciles it.
  std::vector<std::string> differences;

  [[nodiscard]] bool none() const { return additions.empty() && differences.empty(); }
};
[[nodiscard]] ColumnChanges compare_columns(std::span<const ArchiveColumn> archive,
                                            std::span<const ArchiveColumn> described);

// One row, one text: metric_archive's live columns in order, each as
// "<bytes>:<name><bytes>:<type><t|f>" (t: NOT NULL); '' without the table.
// Reads the catalogue only: it locks nothing.
inline constexpr std::string_view kArchiveColumnsSql =
    "SELECT coalesce(string_agg(format('%s:%s%s:%s%s', octet_length(a.attname::text), a.attname, "
    "octet_length(format_type(a.atttypid, a.atttypmod)), format_type(a.atttypid, a.atttypmod), "
    "CASE WHEN a.attnotnull THEN 't' ELSE 'f' END), '' ORDER BY a.attnum), '') FROM pg_attribute a "
    "WHERE a.attrelid = to_regclass('metric_archive') AND a.attnum > 0 AND NOT a.attisdropped";
// The columns of kArchiveColumnsSql's text; nullopt when it is not that form.
[[nodiscard]] std::optional<std::vector<ArchiveColumn>> parse_archive_columns(std::string_view text);

// `ALTER TABLE metric_archive ADD COLUMN IF NOT EXISTS "name" type`: another
// session that added the column first leaves nothing to do (the next
// comparison then judges its type).
[[nodiscard]] std::string add_column_sql(const ArchiveColumn& column);

}  // namespace tarvo
