/*
 * Creates chunk tables, locates the files behind them, checks what was loaded and builds the
 * statements that attach them to the archive. create_chunk yields the name the other steps work
 * on; point_loader_at turns it into a ChunkTarget, whose config_for gives the loader its settings.
 * After the load, check_server_blocks compares block counts before the chunk is attached. One
 * ChunkBound feeds both the CHECK constraint and the ATTACH text, so it must be known before the
 * table is created if the constraint is wanted. Nothing is remembered here between calls, and
 * errors return to the caller as TarvoError.
 */
#include "server/chunk.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "pelk/log.h"
#include "server/schema.h"

namespace tarvo {
namespace {

// Unsigned 32-bit decimal with an optional leading "+"; the error texts are
// those of a standard integer reader.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" passes the first emptiness test, so the remainder is tested again and reported as
  // an invalid digit.
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value at or below 4294967295 before the next
    // multiplication, so the 64-bit sum cannot wrap however long the text is: "4294967296" is
    // refused at its last digit. A long number ending in a letter is therefore reported as too
    // large, not as an invalid digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

// Both sizes are divided into whole blocks and rendered as text. A table without TOAST has
// reltoastrelid 0, which matches no pg_class row; the subquery is then NULL and coalesce turns it
// into '0'.
constexpr std::string_view kBlocksSql =
    "SELECT (pg_relation_size(c.oid) / current_setting('block_size')::bigint)::text, "
    "coalesce((SELECT (pg_relation_size(t.oid) / current_setting('block_size')::bigint)::text FROM pg_class t "
    "WHERE t.oid = c.reltoastrelid), '0') FROM pg_class c WHERE c.oid = $1::VARCHAR::REGCLASS";

}  // namespace

// Doubles the character but adds no surrounding quotes, which are the caller's part: a"b becomes
// a""b.
std::string double_char(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    out += ch;
    if (ch == c) out += ch;
  }
  return out;
}

std::expected<std::vector<std::string>, TarvoError> quoted_columns(const LudraClient& client,
                                                                  std::span<const pelk::FieldDescription> fields) {
  std::vector<std::string> columns;
  for (const pelk::FieldDescription& field : fields) {
    auto q = client.escape_identifier(field.name);
    // One name that cannot be quoted fails the whole call; a shorter list would no longer line up
    // with the description.
    if (!q) return fail(q);
    columns.push_back(std::move(*q));
  }
  return columns;
}

// Trailing slashes go first, so "base/5/700/" reads like "base/5/700": directory "base/5", number
// 700. A bare "700" gives an empty directory. A path of slashes alone shrinks to "/", whose last
// component is empty and is refused. A later segment such as "base/5/700.1" fails as ParseOid
// because of the dot.
std::expected<RelationFilepath, TarvoError> split_relation_filepath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return std::unexpected(TarvoError(err::InvalidRelationFilepath{}));
  auto number = parse_u32(last);
  if (!number) {
    return std::unexpected(
        TarvoError(err::ParseOid{pelk::box(pelk::TextError("ParseIntError", std::move(number.error())))}));
  }
  return RelationFilepath{
      .directory = std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash)),
      .file_number = *number};
}

// The path is asked of the server, not built from the table's OID, because a table rewrite gives
// the relation a new file number while its OID stays.
std::expected<std::string, TarvoError> get_relation_filepath(LudraClient& client, std::string_view table) {
  const std::string params[] = {std::string(table)};
  auto row = client.query_one("SELECT pg_relation_filepath($1::VARCHAR::REGCLASS)", params);
  if (!row) return fail(row);
  auto path = get_string(*row, 0);
  if (!path) return fail(path);
  pelk::log::write(pelk::log::Level::Debug, "tarvo", "Got relation filepath " + *path);
  return path;
}

std::expected<std::optional<std::uint32_t>, TarvoError> chunk_toast_relation(LudraClient& client, const std::string& chunk,
                                                                        const std::string& chunk_directory) {
  const std::string params[] = {chunk};
  // OIDs are unsigned 32-bit numbers, so the cast to BIGINT keeps those above 2147483647 positive.
  auto row = client.query_one("SELECT reltoastrelid::BIGINT FROM pg_class WHERE oid = $1::VARCHAR::REGCLASS", params);
  if (!row) return fail(row);
  auto oid = get_i64(*row, 0);
  if (!oid) return fail(oid);
  // Zero is the catalogue's mark for no TOAST relation: a successful result without a value, not
  // an error.
  if (*oid == 0) return std::nullopt;
  const std::string toast_params[] = {std::to_string(*oid)};
  auto path_row = client.query_one("SELECT pg_relation_filepath($1::OID::REGCLASS)", toast_params);
  if (!path_row) return fail(path_row);
  auto path = get_string(*path_row, 0);
  if (!path) return fail(path);
  auto split = split_relation_filepath(*path);
  if (!split) return fail(split);
  // With OID 703 and chunk directory base/5, only the file base/5/703 passes. Since file_number is
  // a 32-bit value, this equality also guarantees that the narrowing cast below loses nothing.
  if (split->file_number != *oid || split->directory != chunk_directory) {
    return std::unexpected(TarvoError(err::ToastRelation{fmt::format(
        "the TOAST relation {} of {} has the file {}, not {}/{}", *oid, pelk::debug_quote(chunk),
        pelk::debug_quote(*path), chunk_directory, *oid)}));
  }
  return static_cast<std::uint32_t>(*oid);
}

std::expected<ChunkTarget, TarvoError> point_loader_at(LudraClient& client, const std::string& table) {
  auto filepath = get_relation_filepath(client, table);
  if (!filepath) return fail(filepath);
  auto relation = split_relation_filepath(*filepath);
  if (!relation) return fail(relation);
  // The directory is read here, before relation is moved into the result below.
  auto toast_oid = chunk_toast_relation(client, table, relation->directory);
  if (!toast_oid) return fail(toast_oid);
  return ChunkTarget{.table = table, .relation = std::move(*relation), .toast_oid = *toast_oid, .lob_oid = {},
                     .lob_free_oids = {}};
}

pelk::Config ChunkTarget::config_for(const pelk::Config& base) const {
  pelk::Config config = base;
  // The three OIDs are assigned even when empty, so that nothing set in `base` for another
  // relation survives. The free large-object OIDs differ: without a value here, those of `base`
  // stay.
  config.output.lob_oid = lob_oid;
  config.output.oid = relation.file_number;
  config.output.toast_oid = toast_oid;
  config.table.name = table;
  if (lob_free_oids) config.lob_free_oids_vec = lob_free_oids;
  return config;
}

std::vector<std::string> ChunkTarget::written_files() const {
  std::vector<std::string> files{relation.directory + "/" + std::to_string(relation.file_number)};
  // The TOAST OID can serve as a file name because chunk_toast_relation accepted it only when both
  // numbers agree.
  if (toast_oid) files.push_back(relation.directory + "/" + std::to_string(*toast_oid));
  return files;
}

Timestamp upper_bound_after(const Timestamp& latest) {
  Timestamp upper = latest;
  upper.nanos += 1000;
  // One carry is enough for nanos below a second: 5 s and 999,999,500 ns becomes 1,000,000,500 ns,
  // then 6 s and 500 ns.
  if (upper.nanos >= 1'000'000'000) {
    upper.nanos -= 1'000'000'000;
    upper.seconds += 1;
  }
  return upper;
}

std::expected<ChunkBound, TarvoError> chunk_bound(LudraClient& client, std::string_view instance_id,
                                                  const Timestamp& lower_bound, const Timestamp& upper_bound) {
  auto instance = client.escape_literal(instance_id);
  if (!instance) return fail(instance);
  auto lower = client.escape_literal(render_timestamp(lower_bound));
  if (!lower) return fail(lower);
  auto upper = client.escape_literal(render_timestamp(upper_bound));
  if (!upper) return fail(upper);
  return ChunkBound{.instance = std::move(*instance), .lower = std::move(*lower), .upper = std::move(*upper)};
}

// The bound's literals are pasted as they are, so they must already be quoted, as chunk_bound
// leaves them. The chunk name comes unquoted, and its double quotes are doubled here.
std::string chunk_bound_constraint(std::string_view chunk, const ChunkBound& bound) {
  return "CONSTRAINT \"" + double_char(chunk, '"') + "_bound\" CHECK (instance_id = " + bound.instance +
         " AND metric_dt >= " + bound.lower + " AND metric_dt < " + bound.upper + ")";
}

// On an empty chunk this still returns one row, with both values NULL.
std::string time_range_sql(std::string_view quoted_chunk) {
  return fmt::format("select min(metric_dt), max(metric_dt) from {}", quoted_chunk);
}

// FROM is inclusive and TO exclusive. Range bounds compare column by column, so with the same
// instance on both sides metric_dt alone decides within that instance.
std::string attach_partition_sql(std::string_view quoted_chunk, const ChunkBound& bound) {
  return fmt::format("ALTER TABLE {} ATTACH PARTITION {} FOR VALUES FROM ({},{}) TO ({},{})", kArchiveTable,
                     quoted_chunk, bound.instance, bound.lower, bound.instance, bound.upper);
}

// The two calls differ in argument count, so the server resolves them to different signatures of
// the function; having one does not imply having the other.
std::expected<void, TarvoError> call_attach_function(LudraClient& client, std::string_view chunk,
                                                     const std::optional<LobAttach>& lob) {
  if (lob) {
    const std::string params[] = {std::string(chunk), lob->relation, text_array_literal(lob->columns)};
    return client.execute("select ludra_attach_pelk_data($1::VARCHAR::REGCLASS, $2::VARCHAR::REGCLASS, $3::TEXT[])",
                          params);
  }
  const std::string params[] = {std::string(chunk)};
  return client.execute("select ludra_attach_pelk_data($1::VARCHAR::REGCLASS)", params);
}

std::expected<std::string, TarvoError> create_chunk(LudraClient& client,
                                                    std::span<const pelk::FieldDescription> fields,
                                                    std::span<const std::string> lob_columns,
                                                    const ChunkBound* bound) {
  // A sequence value is not given back on rollback, so a failed creation leaves a gap in the
  // numbers, while concurrent sessions draw different ones. Drawing 12 names the chunk
  // metric_archive_12.
  auto row = client.query_one(std::string(kNextChunkSql));
  if (!row) return std::unexpected(std::move(row.error()));
  auto number = get_i64(*row, 0);
  if (!number) return std::unexpected(std::move(number.error()));
  std::string name = std::string(kChunkPrefix) + std::to_string(*number);
  // The constraint's name contains the chunk's, so it can be built only after the number is drawn.
  // Without a bound an empty text is passed on.
  const std::string constraint = bound != nullptr ? chunk_bound_constraint(name, *bound) : std::string();
  if (auto r = client.execute(generate_create_table(name, fields, lob_columns, constraint)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return name;
}

std::expected<void, TarvoError> check_server_blocks(LudraClient& client, std::string_view chunk,
                                                    const pelk::BlockCounts& written) {
  const std::string params[] = {std::string(chunk)};
  auto row = client.query_one(std::string(kBlocksSql), params);
  if (!row) return fail(row);
  auto table = get_string(*row, 0);
  if (!table) return fail(table);
  auto toast = get_string(*row, 1);
  if (!toast) return fail(toast);
  // The counts are compared as decimal text and must match exactly, so surplus blocks fail as well
  // as absent ones. A chunk without TOAST passes with '0' against a written count of 0.
  if (*table == std::to_string(written.table) && *toast == std::to_string(written.toast)) return {};
  return std::unexpected(TarvoError(err::UnseenBlocks{
      .detail = fmt::format("chunk {} has {} blocks and {} TOAST blocks on the server, the loader wrote {} and {}",
                            chunk, *table, *toast, written.table, written.toast)}));
}

// The match is exact, including case, and the first of several equal names wins.
std::optional<std::size_t> column_index(std::span<const pelk::FieldDescription> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

pelk::csv::SummaryColumns summary_columns(std::span<const pelk::FieldDescription> fields) {
  // A description lacking either column leaves that index empty; no error is raised here.
  return {.instance = column_index(fields, "instance_id"), .time = column_index(fields, "metric_dt")};
}

}  // namespace tarvo
