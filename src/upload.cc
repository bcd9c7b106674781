/*
 * Turns one CSV file into a partition of the archive and moves the file away afterwards.
 * process_file validates it and calls upload_file, which creates a chunk table, asks the server
 * where the files of the chunk and its TOAST relation lie, and writes their numbers into
 * settings.pelk. The loader then works directly in the server's data directory, and attach_chunk
 * makes the result known to the server and attaches it under its instance id and time range. The
 * settings are changed by every upload and read by the loader, so they must be filled before it
 * runs and not be shared by uploads running at once.
 */
#include "upload.h"

#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "notify.h"
#include "pelk/csv.h"
#include "pelk/loader.h"
#include "pelk/log.h"
#include "scan.h"
#include "schema.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo";

void log_line(pelk::log::Level level, std::string_view message) { pelk::log::write(level, kTarget, message); }

template <class T>
std::unexpected<TarvoError> fail(std::expected<T, TarvoError>& r) {
  // The error is moved out, so `r` must hold one and its error is not to be read again.
  return std::unexpected(std::move(r.error()));
}

// ---------------------------------------------------------------------------
// The calls into Pelk: validation, the first record, the direct loader.

struct ValidationFailure {
  bool unreadable = false;  // the file could not be opened
  std::string text;         // the reader's error / the validation result
};

std::expected<void, ValidationFailure> validate_csv(const std::filesystem::path& path,
                                                    std::span<const pelk::FieldDescription> fields) {
  auto valid = pelk::csv::validate(path, fields);
  if (valid) return {};
  return std::unexpected(std::visit(
      [](const auto& e) {
        // Instantiated once per error type of the variant. Only pelk::IoError sets `unreadable`,
        // from which process_file chooses the wording of its log line.
        return ValidationFailure{.unreadable = std::is_same_v<std::decay_t<decltype(e)>, pelk::IoError>,
                                 .text = e.message()};
      },
      valid.error()));
}

// The first field of the first data record, read with the `input` settings
// (or their defaults), whatever the loader's own CSV settings are.
std::expected<std::string, TarvoError> read_instance_id(const std::filesystem::path& path,
                                                        const pelk::Config& config) {
  const pelk::CsvDataSource settings = config.input.value_or(pelk::CsvDataSource{});
  auto reader = pelk::csv::Reader::open(path, pelk::csv::loader_dialect(settings));
  if (!reader) return std::unexpected(TarvoError(err::CsvRead{pelk::box(std::move(reader.error()))}));
  pelk::csv::CsvRecord record;
  auto read = reader->read(record);
  if (!read) return std::unexpected(TarvoError(err::UnreadableCsv{pelk::box(std::move(read.error()))}));
  // A successful read that yields false means there was no record, which is reported apart from a
  // record that could not be parsed.
  if (!*read) return std::unexpected(TarvoError(err::EmptyCsv{}));
  if (record.empty()) return std::unexpected(TarvoError(err::MissingInstanceId{}));
  return std::string(record.field(0));
}

// The load's delayed messages (records dropped as too large, large objects
// that could not be stored) are logged as warnings, whatever the outcome.
std::expected<void, TarvoError> run_loader(const pelk::Config& config, const std::filesystem::path& path,
                                           const std::filesystem::path& output_dir) {
  pelk::DelayedMessages messages;
  pelk::LoadStats stats;
  auto loaded = pelk::load(config, path, output_dir, messages, stats);
  for (const std::string& text : messages.take()) log_line(pelk::log::Level::Warn, text);
  if (!loaded) return std::unexpected(TarvoError(err::PelkInsert{pelk::box(std::move(loaded.error()))}));
  // Reached only when the load succeeded, so a failed load reports no rows.
  notify::rows_loaded(stats.records);
  return {};
}

// ---------------------------------------------------------------------------

// Unsigned 32-bit decimal with an optional leading "+"; the error texts are
// those of a standard integer reader.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // One plus sign is dropped, so "+7" gives 7, while "+" alone fails in the next check. A minus
  // sign is never accepted.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the text is.
    // 4294967295 passes and 4294967296 fails.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days), on 64-bit days so that every server timestamp fits.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of its
  // year. Day 0 of the input becomes 719468, which gives era 4, doe 135080, yoe 369, doy 306 and
  // mp 10, hence 1970-01-01.
  z += 719468;
  // An era is 400 years or 146097 days. Integer division rounds towards zero, so negative days are
  // shifted first to round down: z = -1 gives era -1 and doe 146096, which keeps doe from 0 to
  // 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0 to February as 11, so 10 and 11 turn into January and February
  // below.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a year that began in March, so they belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The first large-object OID above every existing large object (and above
// the range the server reserves for its own objects); the loader takes
// identifiers upwards from there.
constexpr std::string_view kFreeLobOidSql =
    "SELECT greatest(coalesce(max(oid::BIGINT), 0) + 1, 16384) FROM pg_largeobject_metadata";
constexpr std::uint32_t kLastOid = std::numeric_limits<std::uint32_t>::max();

// Creates the chunk's own large-object relation and points the loader at it.
std::expected<LobAttach, TarvoError> prepare_lob_relation(LudraClient& client, const std::string& chunk,
                                                          const std::string& chunk_directory,
                                                          pelk::Config& config) {
  LobAttach lob{.relation = chunk + "_lob", .columns = config.output.lob_columns};
  const std::string create = "CREATE TABLE \"" + double_char(lob.relation, '"') +
                             "\"(loid oid NOT NULL, pageno int4 NOT NULL, data bytea NOT NULL);\n";
  if (auto r = client.execute(create); !r) return fail(r);
  auto path = get_relation_filepath(client, lob.relation);
  if (!path) return fail(path);
  auto split = split_relation_filepath(*path);
  if (!split) return fail(split);
  // The loader gets a single output directory and only a file number for this relation, so its
  // file must lie beside the chunk's.
  if (split->directory != chunk_directory) {
    return std::unexpected(TarvoError(err::InvalidRelationFilepath{}));
  }
  auto row = client.query_one(std::string(kFreeLobOidSql));
  if (!row) return fail(row);
  auto first = get_i64(*row, 0);
  if (!first) return fail(first);
  config.output.lob_oid = split->file_number;
  // A new generator replaces the one of the previous file, so no old range of identifiers is left
  // in the settings.
  config.lob_free_oids_vec = pelk::FreeOidsGenerator{};
  // With no large objects the range starts at 16384; with 20000 as the highest it starts at 20001.
  // If the last OID is taken, `first` is 4294967296, which does not fit in 32 bits, and the range
  // list stays empty.
  if (*first <= static_cast<std::int64_t>(kLastOid)) {
    config.lob_free_oids_vec->oids.push_back({.start = static_cast<std::uint32_t>(*first), .end = kLastOid});
  }
  return lob;
}

}  // namespace

// Prepares text for use between two `c` characters in SQL: a"b becomes a""b. The surrounding
// quotes are left to the caller.
std::string double_char(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    out += ch;
    if (ch == c) out += ch;
  }
  return out;
}

std::string render_timestamp(const Timestamp& t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t secs = t.seconds % 86400;
  // Division rounds towards zero, so times before 1970 are moved to the day before: -1 second
  // gives day -1 and 86399 seconds, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  // The calendar computed here has a year 0, which is written as 1 BC; year -43 becomes 44 BC. The
  // suffix goes after the time of day.
  const bool bc = date.year <= 0;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", bc ? 1 - date.year : date.year, date.month,
                                date.day, secs / 3600, secs / 60 % 60, secs % 60);
  const std::uint32_t n = t.nanos;
  if (n != 0) {
    // Uses the shortest of three widths that loses nothing: 500000000 gives .500, 1500000 gives
    // .001500 and 1 gives .000000001.
    if (n % 1'000'000 == 0) {
      out += fmt::format(".{:03}", n / 1'000'000);
    } else if (n % 1000 == 0) {
      out += fmt::format(".{:06}", n / 1000);
    } else {
      out += fmt::format(".{:09}", n);
    }
  }
  if (bc) out += " BC";
  return out;
}

// base/16384/16450 gives the directory base/16384 and the file number 16450.
std::expected<RelationFilepath, TarvoError> split_relation_filepath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return std::unexpected(TarvoError(err::InvalidRelationFilepath{}));
  // The whole last component must be a number, so a name such as 16450.1 fails with ParseOid.
  auto number = parse_u32(last);
  if (!number) {
    return std::unexpected(
        TarvoError(err::ParseOid{pelk::box(pelk::TextError("ParseIntError", std::move(number.error())))}));
  }
  return RelationFilepath{
      .directory = std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash)),
      .file_number = *number};
}

std::expected<std::optional<std::uint32_t>, TarvoError> chunk_toast_relation(LudraClient& client, const std::string& chunk,
                                                                        const std::string& chunk_directory) {
  const std::string params[] = {chunk};
  auto row = client.query_one("SELECT reltoastrelid::BIGINT FROM pg_class WHERE oid = $1::VARCHAR::REGCLASS", params);
  if (!row) return fail(row);
  auto oid = get_i64(*row, 0);
  if (!oid) return fail(oid);
  // The server stores 0 for a table without a TOAST relation. The empty optional goes into the
  // loader's settings as it is.
  if (*oid == 0) return std::nullopt;
  const std::string toast_params[] = {std::to_string(*oid)};
  auto path_row = client.query_one("SELECT pg_relation_filepath($1::OID::REGCLASS)", toast_params);
  if (!path_row) return fail(path_row);
  auto path = get_string(*path_row, 0);
  if (!path) return fail(path);
  auto split = split_relation_filepath(*path);
  if (!split) return fail(split);
  // The settings hold one number for the TOAST relation, so its OID and file number must agree.
  // PostgreSQL can give a relation another file number, for example when it rewrites the table.
  // The directory must be the chunk's for the same reason as the loader's single output directory.
  if (split->file_number != *oid || split->directory != chunk_directory) {
    return std::unexpected(TarvoError(err::ToastRelation{fmt::format(
        "the TOAST relation {} of {} has the file {}, not {}/{}", *oid, pelk::debug_quote(chunk),
        pelk::debug_quote(*path), chunk_directory, *oid)}));
  }
  return static_cast<std::uint32_t>(*oid);
}

// The regclass cast reads `table` as an SQL identifier: unquoted capitals are folded to lower
// case, and a relation that does not exist makes the query fail.
std::expected<std::string, TarvoError> get_relation_filepath(LudraClient& client, std::string_view table) {
  const std::string params[] = {std::string(table)};
  auto row = client.query_one("SELECT pg_relation_filepath($1::VARCHAR::REGCLASS)", params);
  if (!row) return fail(row);
  auto path = get_string(*row, 0);
  if (!path) return fail(path);
  log_line(pelk::log::Level::Debug, "Got relation filepath " + *path);
  return path;
}

// `quoted_chunk` is inserted as it stands, so it must come from escape_identifier. A chunk with no
// rows still gives one row, holding two NULLs.
std::string time_range_sql(std::string_view quoted_chunk) {
  return fmt::format("select min(metric_dt), max(metric_dt) from {}", quoted_chunk);
}

// The lower bound belongs to the partition and the upper one does not. Both carry the same
// instance, so a partition holds rows of one instance only. All arguments must already be quoted.
std::string attach_partition_sql(std::string_view quoted_chunk, std::string_view instance_literal,
                                 std::string_view earliest_literal, std::string_view upper_literal) {
  return fmt::format("ALTER TABLE {} ATTACH PARTITION {} FOR VALUES FROM ({},{}) TO ({},{})", kArchiveTable,
                     quoted_chunk, instance_literal, earliest_literal, instance_literal, upper_literal);
}

// Every item is quoted, so commas, braces, empty items and the word NULL stay plain text. The item
// a"b gives {"a\"b"}, and no items give {}.
std::string text_array_literal(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::expected<void, TarvoError> attach_chunk(LudraClient& client, std::string_view chunk,
                                             std::string_view instance_id, const std::optional<LobAttach>& lob) {
  auto name = client.escape_identifier(chunk);
  if (!name) return fail(name);
  auto instance = client.escape_literal(instance_id);
  if (!instance) return fail(instance);

  auto range = client.query_one(time_range_sql(*name));
  if (!range) return fail(range);
  auto earliest = get_timestamp(*range, 0);
  if (!earliest) return fail(earliest);
  auto latest = get_timestamp(*range, 1);
  if (!latest) return fail(latest);
  Timestamp upper = *latest;
  // The upper bound is exclusive, so the latest time itself would fall outside the partition. One
  // second is added and the fraction kept: 12:00:00.250 becomes 12:00:01.250.
  upper.seconds += 1;

  // The data is handed to the server's function before ATTACH PARTITION, so the archive gains the
  // chunk only after that call has succeeded. The longer form also names the large-object relation
  // and its columns.
  if (lob) {
    const std::string params[] = {std::string(chunk), lob->relation, text_array_literal(lob->columns)};
    auto r = client.execute("select ludra_attach_pelk_data($1::VARCHAR::REGCLASS, $2::VARCHAR::REGCLASS, $3::TEXT[])",
                            params);
    if (!r) return r;
  } else {
    const std::string params[] = {std::string(chunk)};
    if (auto r = client.execute("select ludra_attach_pelk_data($1::VARCHAR::REGCLASS)", params); !r) return r;
  }

  auto from = client.escape_literal(render_timestamp(*earliest));
  if (!from) return fail(from);
  auto to = client.escape_literal(render_timestamp(upper));
  if (!to) return fail(to);
  return client.execute(attach_partition_sql(*name, *instance, *from, *to));
}

std::expected<void, TarvoError> upload_file(const std::filesystem::path& path,
                                            std::span<const pelk::FieldDescription> fields, LudraClient& client,
                                            UploadSettings& settings) {
  // A reference, so what is written here outlives the call and is still there for the next file.
  pelk::Config& config = settings.pelk;
  const std::vector<std::string> lob_columns = config.output.lob_columns;
  auto chunk = create_chunk(client, fields, lob_columns);
  if (!chunk) return fail(chunk);
  auto instance_id = read_instance_id(path, config);
  if (!instance_id) return fail(instance_id);
  // An instance id the attach statement cannot carry fails before the load.
  if (auto quoted_id = client.escape_literal(*instance_id); !quoted_id) return fail(quoted_id);

  auto filepath = get_relation_filepath(client, *chunk);
  if (!filepath) return fail(filepath);
  auto relation = split_relation_filepath(*filepath);
  if (!relation) return fail(relation);
  auto toast_oid = chunk_toast_relation(client, *chunk, relation->directory);
  if (!toast_oid) return fail(toast_oid);

  std::optional<LobAttach> lob;
  // Cleared for every file, because only prepare_lob_relation sets it and a number from an earlier
  // upload would otherwise remain.
  config.output.lob_oid.reset();
  if (!lob_columns.empty()) {
    auto prepared = prepare_lob_relation(client, *chunk, relation->directory, config);
    if (!prepared) return fail(prepared);
    lob = std::move(*prepared);
  }
  // The loader learns its target from these fields alone, so they must be set after the chunk's
  // paths are known and before run_loader.
  config.output.oid = relation->file_number;
  config.output.toast_oid = *toast_oid;
  config.table.name = *chunk;

  // The server reports paths relative to its data directory, so this process needs access to that
  // directory under settings.data_directory.
  const std::filesystem::path output_dir = std::filesystem::path(settings.data_directory) / relation->directory;
  if (auto r = run_loader(config, path, output_dir); !r) return r;
  if (auto r = attach_chunk(client, *chunk, *instance_id, lob); !r) return r;
  log_line(pelk::log::Level::Debug, "Partition attached " + *chunk);
  return {};
}

void process_file(const std::filesystem::path& path, std::span<const pelk::FieldDescription> fields,
                  LudraClient& client, UploadSettings& settings, const std::filesystem::path& swap_dir,
                  const std::filesystem::path& error_dir) {
  notify::FileInHand in_hand(path);
  // Starts as true, so only a completed upload sends the file to swap_dir; failed validation and
  // failed uploads both lead to error_dir.
  bool faulty = true;
  if (auto valid = validate_csv(path, fields); !valid) {
    const char* prefix = valid.error().unreadable ? "Failed to read csv: " : "Failed csv validation: ";
    log_line(pelk::log::Level::Error, prefix + valid.error().text);
  } else {
    log_line(pelk::log::Level::Info, "Processing file " + tarvo::quoted(path.string()));
    if (auto r = upload_file(path, fields, client, settings); !r) {
      // A stop cut a wait on the server short: not the file's fault.
      if (r.error().is<err::Cancelled>()) {
        log_line(pelk::log::Level::Warn,
                 "Upload stopped, the file stays for the next start: " + error_report(r.error()));
        // Returns before swap_file, so the file keeps its place and in_hand is not marked as
        // uploaded.
        return;
      }
      log_line(pelk::log::Level::Error, "Failed csv upload: " + error_report(r.error()));
    } else {
      faulty = false;
      in_hand.uploaded();
    }
  }
  swap_file(path, faulty ? error_dir : swap_dir, faulty);
}

}  // namespace tarvo
