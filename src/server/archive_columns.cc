/*
 * Compares the columns of metric_archive with those of the table description and turns each
 * discrepancy into either a column to add or a message saying how to resolve it.
 * parse_archive_columns and described_columns produce the same ArchiveColumn form, so names and
 * types can be compared as plain text. compare_columns first pairs the columns, then checks the
 * pairs for shape and order, and last judges the new columns; add_column_sql writes the statement
 * for one addition. Nothing here contacts the server or keeps state between calls.
 */
#include "server/archive_columns.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "server/chunk.h"

namespace tarvo {
namespace {

using pelk::PgKind;

std::string ident(std::string_view name) { return "\"" + double_char(name, '"') + "\""; }

std::optional<std::size_t> position_of(std::span<const ArchiveColumn> columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

// The entries of `order` on a longest increasing run through it (kept in
// place); every other entry is a column that moved.
std::vector<bool> longest_increasing(const std::vector<std::size_t>& order) {
  const std::size_t n = order.size();
  std::vector<std::size_t> length(n, 1);
  // `length[i]` is the longest run ending at i and `before[i]` the entry preceding i on it, with n
  // meaning none. For order {2, 0, 1} the lengths are 1, 1, 2, so the walk back from the last
  // entry keeps 0 and 1, and the column at archive position 2 is the one that moved.
  std::vector<std::size_t> before(n, n);
  std::size_t best = n;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (order[k] < order[i] && length[k] + 1 > length[i]) {
        length[i] = length[k] + 1;
        before[i] = k;
      }
    }
    // The strict comparison lets the earliest of equally long runs win: for {1, 0} the first entry
    // is kept and the second reported.
    if (best == n || length[i] > length[best]) best = i;
  }
  std::vector<bool> kept(n, false);
  // For an empty `order`, `best` equals n and the loop does not run.
  for (std::size_t i = best; i < n; i = before[i]) kept[i] = true;
  return kept;
}

// Type and nullability of one column both sides have (under `name` in the
// description).
void compare_shape(const ArchiveColumn& archive, const ArchiveColumn& described, std::vector<std::string>& out) {
  const std::string name = ident(described.name);
  // Type and nullability are checked independently, so one column can yield two messages.
  if (archive.type != described.type) {
    out.push_back(fmt::format(
        "column {} is {} in metric_archive but {} in the table description: put {} back in the description, or "
        "change the archive with ALTER TABLE metric_archive ALTER COLUMN {} TYPE {} (it rewrites every partition)",
        name, archive.type, described.type, archive.type, name, described.type));
  }
  if (archive.not_null && !described.not_null) {
    out.push_back(fmt::format(
        "column {} is NOT NULL in metric_archive but nullable in the table description: remove [nullable] from "
        "its type in the description, or run ALTER TABLE metric_archive ALTER COLUMN {} DROP NOT NULL",
        name, name));
  } else if (!archive.not_null && described.not_null) {
    out.push_back(fmt::format(
        "column {} is nullable in metric_archive but NOT NULL in the table description: add [nullable] to its "
        "type in the description, or run ALTER TABLE metric_archive ALTER COLUMN {} SET NOT NULL",
        name, name));
  }
}

}  // namespace

// Spells types in the server's long form, because compare_shape tests for exact text: a length of
// 20 must read "character varying(20)", not "varchar(20)".
std::string server_type_name(const pelk::PgType& type) {
  switch (type.kind) {
    case PgKind::Bool: return "boolean";
    case PgKind::Varchar: return "character varying";
    case PgKind::VarcharN: return fmt::format("character varying({})", type.length);
    case PgKind::CharN: return fmt::format("character({})", type.length);
    case PgKind::NumericPS: return fmt::format("numeric({},{})", type.precision, type.scale);
    // The serial kinds are shorthand for creating a column; the column itself has the plain
    // integer type.
    case PgKind::SmallSerial: return "smallint";
    case PgKind::Serial: return "integer";
    case PgKind::BigSerial: return "bigint";
    case PgKind::Timestamp: return "timestamp without time zone";
    case PgKind::Time: return "time without time zone";
    default: return pelk::sql_name(type);
  }
}

std::vector<ArchiveColumn> described_columns(std::span<const pelk::FieldDescription> fields,
                                             std::span<const std::string> lob_columns) {
  std::vector<ArchiveColumn> out;
  out.reserve(fields.size());
  for (const pelk::FieldDescription& field : fields) {
    // A large object column holds a reference, so it is expected as oid whatever type the
    // description gives it.
    const bool lob = std::find(lob_columns.begin(), lob_columns.end(), field.name) != lob_columns.end();
    out.push_back({.name = field.name, .type = lob ? std::string("oid") : server_type_name(field.type),
                   .not_null = field.not_null});
  }
  return out;
}

ColumnChanges compare_columns(std::span<const ArchiveColumn> archive, std::span<const ArchiveColumn> described) {
  ColumnChanges out;
  // The archive's position of each described column: by name, or a column
  // that neither side has under the other's name, at the same position, is
  // one column renamed.
  std::vector<std::optional<std::size_t>> match(described.size());
  std::vector<bool> paired(archive.size(), false);
  for (std::size_t i = 0; i < described.size(); ++i) {
    match[i] = position_of(archive, described[i].name);
    if (match[i]) paired[*match[i]] = true;
  }
  // Runs only after all names have been matched, so a column that merely moved is not taken for a
  // renamed one. Archive a, b, c against description a, x, c leaves b and x unmatched at the same
  // position: a rename.
  for (std::size_t i = 0; i < described.size() && i < archive.size(); ++i) {
    if (match[i] || paired[i]) continue;
    // From here on the pair counts as one shared column: its shape is still compared, and it is
    // reported neither as missing nor as new.
    match[i] = i;
    paired[i] = true;
    out.differences.push_back(fmt::format(
        "column {} is {} in metric_archive but {} in the table description: rename it back in the description, or "
        "run ALTER TABLE metric_archive RENAME COLUMN {} TO {}",
        i + 1, ident(archive[i].name), ident(described[i].name), ident(archive[i].name), ident(described[i].name)));
  }
  for (std::size_t j = 0; j < archive.size(); ++j) {
    if (paired[j]) continue;
    out.differences.push_back(fmt::format(
        "column {} ({} {}) of metric_archive is missing from the table description: put it back as column {} of "
        "the description, or drop it from the archive with ALTER TABLE metric_archive DROP COLUMN {} (its values "
        "are lost)",
        ident(archive[j].name), j + 1, archive[j].type, j + 1, ident(archive[j].name)));
  }

  // New columns are left out, so inserting one does not make its neighbours look moved. Archive a,
  // b, c described as c, a, b gives `order` {2, 0, 1} and `at` {0, 1, 2}.
  std::vector<std::size_t> order;  // archive positions, in the description's order
  std::vector<std::size_t> at;     // the description's positions of `order`
  for (std::size_t i = 0; i < described.size(); ++i) {
    if (!match[i]) continue;
    order.push_back(*match[i]);
    at.push_back(i);
    compare_shape(archive[*match[i]], described[i], out.differences);
  }
  // Keeping a longest run keeps the number of columns to move as small as possible.
  const std::vector<bool> kept = longest_increasing(order);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (kept[k]) continue;
    out.differences.push_back(fmt::format(
        "column {} is column {} of metric_archive but column {} of the table description: move it back to "
        "position {} in the description (the server cannot reorder a table's columns)",
        ident(described[at[k]].name), order[k] + 1, at[k] + 1, order[k] + 1));
  }

  // `at` is ascending, so its last entry is the largest. Archive a, b described as a, n, b, m
  // gives 3: n at index 1 is misplaced, while m at index 3 is at the end.
  const std::size_t last_paired = at.empty() ? 0 : at.back() + 1;  // past the last column both sides have
  for (std::size_t i = 0; i < described.size(); ++i) {
    if (match[i]) continue;
    const std::string name = ident(described[i].name);
    if (i < last_paired) {
      out.differences.push_back(fmt::format(
          "column {} is new in the table description but not at its end: move it after the last column of "
          "metric_archive ({}), where the server adds columns",
          name, archive.empty() ? std::string() : ident(archive.back().name)));
    } else if (described[i].not_null) {
      out.differences.push_back(fmt::format(
          "column {} is new at the end of the table description but NOT NULL, and the rows already archived have "
          "no value for it: add [nullable] to its type in the description",
          name));
    } else {
      // Additions keep the description's order; added one after another, they land in the archive
      // in that order.
      out.additions.push_back(described[i]);
    }
  }
  return out;
}

std::optional<std::vector<ArchiveColumn>> parse_archive_columns(std::string_view text) {
  // "<bytes>:" then that many bytes.
  const auto counted = [&text]() -> std::optional<std::string> {
    const auto colon = text.find(':');
    std::size_t bytes = 0;
    // Without a colon `colon` is npos, so the min keeps the range inside `text`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + std::min(colon, text.size()), bytes);
    if (colon == std::string_view::npos || ec != std::errc() || end != text.data() + colon ||
        text.size() - colon - 1 < bytes) {
      return std::nullopt;
    }
    std::string value(text.substr(colon + 1, bytes));
    text.remove_prefix(colon + 1 + bytes);
    return value;
  };
  std::vector<ArchiveColumn> out;
  // Empty input gives an empty list; malformed input gives nullopt for the whole text, not the
  // columns read so far.
  while (!text.empty()) {
    auto name = counted();
    if (!name) return std::nullopt;
    auto type = counted();
    if (!type || text.empty() || (text.front() != 't' && text.front() != 'f')) return std::nullopt;
    out.push_back({.name = std::move(*name), .type = std::move(*type), .not_null = text.front() == 't'});
    text.remove_prefix(1);
  }
  return out;
}

// States no NOT NULL, which suits compare_columns: it puts only nullable columns among the
// additions. IF NOT EXISTS lets the statement be repeated without an error.
std::string add_column_sql(const ArchiveColumn& column) {
  return "ALTER TABLE metric_archive ADD COLUMN IF NOT EXISTS " + ident(column.name) + " " + column.type;
}

}  // namespace tarvo
