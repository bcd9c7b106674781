/*
 * Builds the SQL for the sequence, the archive and the ledgers, and brings the database up to it.
 * create_schema gathers the statements in a fixed order, derives from each the object it creates,
 * asks the catalogue in one query which objects are absent, and sends just those statements
 * through run_ddl. When the archive was already there, reconcile_archive compares its columns with
 * the description, adds what may be added and reads them again. Each statement commits in a
 * transaction of its own, so after a failure the earlier objects stay and a later call goes on
 * from there.
 */
#include "server/schema.h"

#include <algorithm>
#include <vector>

#include "server/archive_columns.h"
#include "server/chunk.h"
#include "server/ledger.h"
#include "server/transaction.h"
#include "base/metrics.h"
#include "pelk/log.h"

namespace tarvo {

// `out` is appended to and never cleared, so a caller can gather several statements in one string.
// The constraint goes in unescaped and must already be valid SQL.
void generate_create_table(std::string& out, std::string_view name, std::span<const pelk::FieldDescription> fields,
                           std::span<const std::string> lob_columns, std::string_view constraint) {
  out += "CREATE TABLE \"";
  out += double_char(name, '"');
  out += "\"(";
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += double_char(field.name, '"');
    out += "\" ";
    // The match is on the exact field name, case included; an entry of lob_columns that no field
    // carries has no effect here.
    const bool lob = std::find(lob_columns.begin(), lob_columns.end(), field.name) != lob_columns.end();
    out += lob ? std::string("oid") : pelk::sql_name(field.type);
    if (field.not_null) out += " NOT NULL";
  }
  if (!constraint.empty()) {
    // With no fields `first` is still true, which keeps a comma from standing right after the
    // opening parenthesis.
    if (!first) out += ", ";
    out += constraint;
  }
  out += ");\n";
}

std::string generate_create_table(std::string_view name, std::span<const pelk::FieldDescription> fields,
                                  std::span<const std::string> lob_columns, std::string_view constraint) {
  std::string out;
  generate_create_table(out, name, fields, lob_columns, constraint);
  return out;
}


std::string archive_table_sql(std::span<const pelk::FieldDescription> fields,
                              std::span<const std::string> lob_columns) {
  const std::string columns = generate_create_table("", fields, lob_columns);
  pelk::log::write(pelk::log::Level::Debug, "tarvo", "SQL to create the archive:\n" + columns);
  // From the first "(" (right after the empty name) to the last ")" (right
  // before the semicolon); parentheses inside type names stay in between.
  const auto open = columns.find('(');
  const auto close = columns.rfind(')');
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  sql += kArchiveTable;
  // The + 1 keeps both parentheses. A single large-object field a gives CREATE TABLE ""("a" oid);
  // with open at 15 and close at 23, so the nine characters ("a" oid) are taken.
  sql += columns.substr(open, close - open + 1);
  sql += " PARTITION BY RANGE (instance_id, metric_dt)";
  return sql;
}

// pg_inherits has one row per direct child, so deeper levels would not be counted. The regclass
// cast raises an error when the archive does not exist, so that case is a failure and not a count
// of 0.
std::expected<std::int64_t, TarvoError> partition_count(LudraClient& client) {
  auto row = client.query_one("SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass");
  if (!row) return std::unexpected(std::move(row.error()));
  return get_i64(*row, 0);
}

void count_partitions(LudraClient& client) {
  if (auto count = partition_count(client)) metrics::registry().partitions(*count);
}

SchemaObject schema_object(std::string_view sql) {
  const auto name_at = [&sql](std::string_view after) -> std::string_view {
    const auto at = sql.find(after);
    // A marker that does not occur gives an empty name, not an error.
    if (at == std::string_view::npos) return {};
    std::string_view rest = sql.substr(at + after.size());
    // The name ends at a space, a parenthesis or a line break: IF NOT EXISTS metric_archive("a"
    // oid) gives metric_archive. If none follows, the rest of the statement is the name.
    return rest.substr(0, rest.find_first_of(" (\n"));
  };
  // Tested first because an ALTER statement also contains IF NOT EXISTS, and the return below
  // would then take the column for the relation.
  if (sql.starts_with("ALTER TABLE ")) {
    return {.relation = std::string(name_at("ALTER TABLE ")), .column = std::string(name_at("ADD COLUMN IF NOT EXISTS "))};
  }
  return {.relation = std::string(name_at("IF NOT EXISTS ")), .column = {}};
}

namespace {

// The position (from 0) of every object the catalogue lacks, in order. $1
// relation names, $2 column names ('' for the relation itself).
constexpr std::string_view kMissingSql =
    "SELECT (o.n - 1)::bigint FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS o(rel, col, n) "
    "WHERE NOT CASE WHEN o.col = '' THEN to_regclass(o.rel) IS NOT NULL "
    "ELSE EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = to_regclass(o.rel) AND a.attname = o.col "
    "AND NOT a.attisdropped) END ORDER BY o.n";

// The position of the archive's statement among create_schema's.
constexpr std::size_t kArchiveStatement = 1;

std::expected<std::vector<ArchiveColumn>, TarvoError> archive_columns(const Row& row, std::size_t column) {
  auto text = get_string(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto columns = parse_archive_columns(*text);
  if (!columns) {
    return std::unexpected(TarvoError(err::QueryExecute{
        .sql = std::string(kArchiveColumnsSql),
        .source = pelk::box(pelk::TextError("UnreadableCatalogue", "the columns of metric_archive came back in "
                                            "another form than asked for: " + *text))}));
  }
  return std::move(*columns);
}

std::expected<std::vector<ArchiveColumn>, TarvoError> read_archive_columns(LudraClient& client) {
  auto row = client.query_one(std::string(kArchiveColumnsSql));
  if (!row) return std::unexpected(std::move(row.error()));
  return archive_columns(*row, 0);
}

// Adds the nullable columns new at the end of the description, then judges
// the archive again: a session that added one of them first with another
// type is a difference like any other.
std::expected<void, TarvoError> reconcile_archive(LudraClient& client, std::span<const ArchiveColumn> described,
                                                  std::vector<ArchiveColumn> archive) {
  // Runs at most twice. Round 0 may add columns; in round 1 any column still to be added is turned
  // into a difference, so the loop ends with success or ArchiveMismatch and cannot go on adding.
  for (int round = 0;; ++round) {
    ColumnChanges changes = compare_columns(archive, described);
    if (changes.none()) return {};
    if (round > 0 && changes.differences.empty()) {
      for (const ArchiveColumn& column : changes.additions) {
        changes.differences.push_back("column \"" + column.name + "\" was not added: " + add_column_sql(column));
      }
    }
    // Checked before the first ALTER, so an archive with both additions and real differences is
    // left untouched.
    if (!changes.differences.empty()) {
      return std::unexpected(TarvoError(err::ArchiveMismatch{.differences = std::move(changes.differences)}));
    }
    for (const ArchiveColumn& column : changes.additions) {
      pelk::log::logf(pelk::log::Level::Info, "tarvo",
                      "Adding column {} {} to metric_archive (new at the end of the table description; the rows "
                      "already archived read NULL for it)",
                      tarvo::quoted(column.name), column.type);
      // Each column commits by itself. If a later one fails, those already added stay, and the
      // next comparison finds only the rest.
      if (auto r = run_ddl(client, add_column_sql(column)); !r) return r;
    }
    auto now = read_archive_columns(client);
    if (!now) return std::unexpected(std::move(now.error()));
    archive = std::move(*now);
  }
}

}  // namespace

std::expected<void, TarvoError> run_ddl(LudraClient& client, const std::string& sql) {
  auto tx = Transaction::begin(client);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // SET LOCAL lasts until the transaction ends, so it has to follow BEGIN, and the connection's
  // former timeout returns afterwards. A failure here or in the statement itself leaves through
  // tx, whose destructor rolls back.
  if (auto r = client.execute(std::string(kDdlLockTimeout)); !r) return r;
  if (auto r = client.execute(sql); !r) return r;
  return tx->commit();
}

std::expected<void, TarvoError> create_schema(LudraClient& client, std::span<const pelk::FieldDescription> fields,
                                              std::span<const std::string> lob_columns) {
  // kArchiveStatement is an index into this list, so the archive must stay second; new statements
  // belong after it.
  std::vector<std::string> statements = {std::string(kCreateSequenceSql), archive_table_sql(fields, lob_columns)};
  for (std::string_view sql : ledger::create_statements()) statements.emplace_back(sql);
  for (std::string_view sql : ledger::merge_statements()) statements.emplace_back(sql);
  std::vector<std::string> relations;
  std::vector<std::string> columns;
  for (const std::string& sql : statements) {
    SchemaObject object = schema_object(sql);
    relations.push_back(std::move(object.relation));
    columns.push_back(std::move(object.column));
  }
  // Both arrays have one entry per statement, in the same order. unnest pairs them by position,
  // and the position that comes back is the index of the statement to run.
  const std::string params[] = {text_array_literal(relations), text_array_literal(columns)};
  auto missing = client.query_rows(std::string(kMissingSql), params);
  if (!missing) return fail(missing);
  bool archive_existed = true;
  // The answer dates from before anything was created. A column of an absent table counts as
  // missing too, so the table and its column statement both run, in list order.
  for (std::size_t row = 0; row < missing->size(); ++row) {
    auto index = get_i64(*missing, row, 0);
    if (!index) return fail(index);
    const auto i = static_cast<std::size_t>(*index);
    // Skips a position outside the list; a negative one becomes huge through the cast and is
    // caught as well.
    if (i >= statements.size()) continue;
    if (i == kArchiveStatement) archive_existed = false;
    pelk::log::logf(pelk::log::Level::Info, "tarvo", "Creating {}{}", columns[i].empty() ? "" : "column " + columns[i] + " of ",
                    relations[i]);
    if (auto r = run_ddl(client, statements[i]); !r) return r;
  }
  if (!archive_existed) return {};  // just made from the description
  auto archive = read_archive_columns(client);
  if (!archive) return fail(archive);
  return reconcile_archive(client, described_columns(fields, lob_columns), std::move(*archive));
}

std::expected<bool, TarvoError> archive_matches(LudraClient& client, std::span<const pelk::FieldDescription> fields,
                                                std::span<const std::string> lob_columns) {
  auto archive = read_archive_columns(client);
  // A failed read is returned as an error, not as false, so the caller can tell it from an archive
  // that differs.
  if (!archive) return std::unexpected(std::move(archive.error()));
  return compare_columns(*archive, described_columns(fields, lob_columns)).none();
}


}  // namespace tarvo
