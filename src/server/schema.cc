#include "server/schema.h"

#include <algorithm>
#include <vector>

#include "server/chunk.h"
#include "server/ledger.h"
#include "server/transaction.h"
#include "base/metrics.h"
#include "pelk/log.h"

namespace tarvo {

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
    const bool lob = std::find(lob_columns.begin(), lob_columns.end(), field.name) != lob_columns.end();
    out += lob ? std::string("oid") : pelk::sql_name(field.type);
    if (field.not_null) out += " NOT NULL";
  }
  if (!constraint.empty()) {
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
  sql += columns.substr(open, close - open + 1);
  sql += " PARTITION BY RANGE (instance_id, metric_dt)";
  return sql;
}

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
    if (at == std::string_view::npos) return {};
    std::string_view rest = sql.substr(at + after.size());
    return rest.substr(0, rest.find_first_of(" (\n"));
  };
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

}  // namespace

std::expected<void, TarvoError> run_ddl(LudraClient& client, const std::string& sql) {
  auto tx = Transaction::begin(client);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = client.execute(std::string(kDdlLockTimeout)); !r) return r;
  if (auto r = client.execute(sql); !r) return r;
  return tx->commit();
}

std::expected<void, TarvoError> create_schema(LudraClient& client, std::span<const pelk::FieldDescription> fields,
                                              std::span<const std::string> lob_columns) {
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
  const std::string params[] = {text_array_literal(relations), text_array_literal(columns)};
  auto missing = client.query_rows(std::string(kMissingSql), params);
  if (!missing) return fail(missing);
  for (std::size_t row = 0; row < missing->size(); ++row) {
    auto index = get_i64(*missing, row, 0);
    if (!index) return fail(index);
    const auto i = static_cast<std::size_t>(*index);
    if (i >= statements.size()) continue;
    pelk::log::logf(pelk::log::Level::Info, "tarvo", "Creating {}{}", columns[i].empty() ? "" : "column " + columns[i] + " of ",
                    relations[i]);
    if (auto r = run_ddl(client, statements[i]); !r) return r;
  }
  return {};
}


}  // namespace tarvo
