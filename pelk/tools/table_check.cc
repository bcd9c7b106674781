/*
 * Compares the columns of an existing table with a table description and words each mismatch as
 * one line of text. column_differences drives the comparison: it pairs live columns with fields by
 * position, and compare_column checks each pair, with types compared as the text that
 * server_type_name produces. It does not stop at the first mismatch, so one run reports them all.
 */
#include "table_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "pelk/error.h"

namespace pelk::tool {
namespace {

std::string nullability(bool not_null) { return not_null ? "NOT NULL" : "nullable"; }

bool is_lob(std::span<const std::string> lob_columns, const std::string& name) {
  return std::ranges::find(lob_columns, name) != lob_columns.end();
}

// The differences of one place where both sides have a column.
void compare_column(std::size_t place, const TableColumn& t, const FieldDescription& d, bool lob,
                    std::vector<std::string>& out) {
  // A large-object column is expected as oid whatever type the description gives it.
  const std::string expected = lob ? "oid" : server_type_name(d.type);
  const std::string where = fmt::format("column {} {}", place, debug_quote(d.name));
  if (t.name != d.name) {
    out.push_back(fmt::format("column {}: named {} in the table, {} in the description", place, debug_quote(t.name),
                              debug_quote(d.name)));
  }
  // This is a comparison of text, so server_type_name has to match the server's spelling to the
  // letter; "varchar(20)" would differ from "character varying(20)".
  if (t.type != expected) {
    out.push_back(fmt::format("{}: {} in the table, {} in the description{}", where, t.type, expected,
                              lob ? " (a large-object column is oid in the table)" : ""));
  }
  if (t.not_null != d.not_null) {
    out.push_back(fmt::format("{}: {} in the table, {} in the description", where, nullability(t.not_null),
                              nullability(d.not_null)));
  }
  if (t.generated) {
    out.push_back(where + ": generated in the table; the loader would store the file's values in it");
  }
}

}  // namespace

// Spells out the kinds listed here and leaves the others to sql_name. A new kind whose SQL name
// differs from the server's spelling needs its own case, or matching tables will be reported as
// different.
std::string server_type_name(const PgType& type) {
  switch (type.kind) {
    case PgKind::Bool: return "boolean";
    case PgKind::Integer:
    case PgKind::Serial: return "integer";
    case PgKind::SmallInt:
    case PgKind::SmallSerial: return "smallint";
    case PgKind::BigInt:
    case PgKind::BigSerial: return "bigint";
    case PgKind::Varchar: return "character varying";
    case PgKind::VarcharN: return fmt::format("character varying({})", type.length);
    case PgKind::CharN: return fmt::format("character({})", type.length);
    // The scale is written even when it is 0, as in numeric(5,0).
    case PgKind::NumericPS: return fmt::format("numeric({},{})", type.precision, type.scale);
    case PgKind::Timestamp: return "timestamp without time zone";
    case PgKind::Time: return "time without time zone";
    default: return sql_name(type);
  }
}

std::vector<std::string> column_differences(std::span<const TableColumn> table,
                                            std::span<const FieldDescription> fields,
                                            std::span<const std::string> lob_columns) {
  std::vector<std::string> out;
  // Points into the caller's table and keeps its order, so back() is the live column with the
  // highest attnum.
  std::vector<const TableColumn*> live;
  for (const TableColumn& c : table) {
    if (!c.dropped) live.push_back(&c);
  }
  // With attributes 1 live, 2 dropped, 3 live and 4 dropped this is 3, so only attribute 2 is
  // reported. With no live column it is 0 and no dropped one is.
  const int last_live = live.empty() ? 0 : live.back()->attnum;
  for (const TableColumn& c : table) {
    if (c.dropped && c.attnum < last_live) {
      out.push_back(fmt::format("attribute {}: a dropped column before live ones; the table's rows keep a place for "
                                "it that the loader does not write (recreate the table to load into it)",
                                c.attnum));
    }
  }
  // Runs to the longer of the two lists, so surplus columns on either side are reported. The place
  // counts live columns and can be lower than the attnum. Pairing goes by position, so one column
  // missing in the middle also shows up as differences in the columns after it.
  for (std::size_t i = 0; i < std::max(live.size(), fields.size()); ++i) {
    const std::size_t place = i + 1;
    if (i >= fields.size()) {
      out.push_back(fmt::format("column {} {} ({}): in the table only", place, debug_quote(live[i]->name),
                                live[i]->type));
    } else if (i >= live.size()) {
      out.push_back(fmt::format("column {} {} ({}): in the description only", place, debug_quote(fields[i].name),
                                server_type_name(fields[i].type)));
    } else {
      compare_column(place, *live[i], fields[i], is_lob(lob_columns, fields[i].name), out);
    }
  }
  // A misspelt name would match no field above and its column would be checked under its ordinary
  // type, so unknown names get a line of their own.
  for (const std::string& name : lob_columns) {
    if (std::ranges::none_of(fields, [&](const FieldDescription& f) { return f.name == name; })) {
      out.push_back(fmt::format("large-object column {}: not a column of the description", debug_quote(name)));
    }
  }
  return out;
}

}  // namespace pelk::tool
