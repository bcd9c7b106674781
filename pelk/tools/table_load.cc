#include "table_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "data_directory.h"
#include "pelk/config.h"
#include "pelk/loader.h"
#include "pg_session.h"
#include "progress.h"
#include "table_check.h"

namespace pelk::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class T>
std::unexpected<LoadError> fail(std::expected<T, LoadError>& r) {
  return std::unexpected(std::move(r.error()));
}
std::unexpected<LoadError> refuse(std::string text) { return std::unexpected(LoadError(Refused{std::move(text)})); }

const std::string& text(const Row& row, std::size_t column) {
  static const std::string kNull;
  return row.at(column) ? *row[column] : kNull;
}

// What the server says about itself, read before anything is locked.
struct ServerSide {
  fs::path data_dir;
  ServerProcess process;
  bool logs_ahead = false;  // the extension has ludra_log_pelk_pages_upto (1.1)
};

// The page size and the segment size are compiled into the server; the
// loader must write pages of that size and cut segments where it does.
std::expected<ServerSide, LoadError> read_server_side(PgSession& db, const Config& config,
                                                      const TableLoadOptions& options) {
  auto row = db.query_row(
      "SELECT current_setting('block_size'), (SELECT setting FROM pg_settings WHERE name = 'segment_size'), "
      "current_setting('data_checksums'), current_setting('server_version_num')::int / 10000, pg_backend_pid(), "
      "to_regprocedure('ludra_attach_pelk_data(regclass)') IS NOT NULL, "
      "to_regprocedure('ludra_log_pelk_pages_upto(regclass, bigint, bigint)') IS NOT NULL");
  if (!row) return fail(row);
  if (text(*row, 0) != "8192") return refuse("The server's pages are of " + text(*row, 0) + " bytes; pelk writes 8192");
  if (text(*row, 1) != std::to_string(config.output.segment_size)) {
    return refuse(fmt::format("The server's segment files hold {} pages, the configuration's segment_size is {}",
                              text(*row, 1), config.output.segment_size));
  }
  if (text(*row, 2) == "on" && !config.general.checksum) {
    return refuse("The server has data checksums on, but the configuration turns them off (general.checksum)");
  }
  if (text(*row, 5) != "t") {
    return refuse("The server function ludra_attach_pelk_data(regclass) is not installed in this database: run "
                  "psql -d DBNAME -f sql/ludra_attach_pelk_data.sql (see docs/attach-function.md)");
  }
  ServerSide side{.process = {.major_version = std::atoi(text(*row, 3).c_str()),
                              .backend_pid = std::atoi(text(*row, 4).c_str())},
                  .logs_ahead = text(*row, 6) == "t"};
  if (options.data_dir) {
    side.data_dir = *options.data_dir;
  } else {
    auto dir = db.query_row("SELECT current_setting('data_directory')");
    if (!dir) {
      return std::unexpected(DataDirectory{
          .text = "The server does not show its data directory to this role (that takes a superuser or a member of "
                  "pg_read_all_settings): give it with --data-dir",
          .source = box(std::move(dir.error()))});
    }
    side.data_dir = text(*dir, 0);
  }
  return side;
}

// The table as the catalogue names it, once locked.
struct Target {
  std::string oid;
  std::string schema;  // quoted
  std::string name;    // quoted, with its schema: "public"."t"
};

// Resolves `table.name` as SQL reads a (possibly schema-qualified) name and
// locks the table; the name is looked up again under the lock, so that a
// rename in between cannot swap the table.
std::expected<Target, LoadError> lock_table(PgSession& db, const std::string& table_name) {
  const std::string params[] = {table_name};
  const std::string resolve =
      "SELECT c.oid, quote_ident(n.nspname), quote_ident(n.nspname) || '.' || quote_ident(c.relname) "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass($1)";
  auto rows = db.query(resolve, params);
  if (!rows) return fail(rows);
  if (rows->empty()) {
    return refuse(fmt::format("Table {} does not exist (table.name is read as SQL reads a name: unquoted letters fold "
                              "to lower case, and schema.table names the schema)",
                              debug_quote(table_name)));
  }
  Target target{.oid = text(rows->front(), 0), .schema = text(rows->front(), 1), .name = text(rows->front(), 2)};
  if (auto locked = db.execute("LOCK TABLE ONLY " + target.name + " IN ACCESS EXCLUSIVE MODE"); !locked) {
    return fail(locked);
  }
  auto again = db.query(resolve, params);
  if (!again) return fail(again);
  if (again->empty() || text(again->front(), 0) != target.oid) {
    return refuse(fmt::format("Table {} was renamed or dropped while pelk waited for its lock", target.name));
  }
  return target;
}

std::string relkind_name(const std::string& kind) {
  if (kind == "p") return "a partitioned table (load into one of its partitions)";
  if (kind == "v") return "a view";
  if (kind == "m") return "a materialized view";
  if (kind == "f") return "a foreign table";
  return "of relkind " + kind;
}

// An ordinary, permanent heap table, whose rows nothing but its own
// constraints judges.
std::expected<void, LoadError> check_kind(PgSession& db, const Target& t) {
  const std::string params[] = {t.oid};
  auto row = db.query_row(
      "SELECT c.relkind, coalesce(am.amname, ''), c.relpersistence, pg_has_role(c.relowner, 'USAGE'), "
      "quote_ident(current_user), quote_ident(pg_get_userbyid(c.relowner)) FROM pg_class c "
      "LEFT JOIN pg_am am ON am.oid = c.relam WHERE c.oid = $1",
      params);
  if (!row) return fail(row);
  // The attach function WAL-logs the files only for the table's owner.
  if (text(*row, 3) != "t") {
    return refuse(fmt::format("pelk connects as {}, but {} belongs to {}: connect as its owner", text(*row, 4), t.name,
                              text(*row, 5)));
  }
  if (text(*row, 0) != "r") return refuse(fmt::format("{} is not an ordinary table: it is {}", t.name, relkind_name(text(*row, 0))));
  if (text(*row, 1) != "heap") {
    return refuse(fmt::format("{} uses the table access method {}; pelk writes heap pages", t.name, text(*row, 1)));
  }
  if (text(*row, 2) != "p") {
    return refuse(fmt::format("{} is {}; pelk loads permanent tables only", t.name,
                              text(*row, 2) == "u" ? "unlogged" : "temporary"));
  }
  auto bypassed = db.query(
      "SELECT 'foreign key ' || quote_ident(conname) FROM pg_constraint WHERE conrelid = $1 AND contype = 'f' "
      "UNION ALL SELECT 'trigger ' || quote_ident(tgname) FROM pg_trigger WHERE tgrelid = $1 AND NOT tgisinternal "
      "UNION ALL SELECT 'publication ' || quote_ident(p.pubname) FROM pg_publication_tables p "
      "JOIN pg_namespace n ON n.nspname = p.schemaname JOIN pg_class c ON c.relnamespace = n.oid "
      "AND c.relname = p.tablename WHERE c.oid = $1",
      params);
  if (!bypassed) return fail(bypassed);
  if (!bypassed->empty()) {
    std::string list;
    for (const Row& r : *bypassed) list += (list.empty() ? "" : ", ") + text(r, 0);
    return refuse(fmt::format("{} has what a direct load would bypass: {}", t.name, list));
  }
  return {};
}

std::expected<void, LoadError> check_columns(PgSession& db, const Target& t, const Config& config) {
  const std::string params[] = {t.oid};
  auto rows = db.query(
      "SELECT attnum, attname, format_type(atttypid, atttypmod), attnotnull, attisdropped, attgenerated <> '' "
      "FROM pg_attribute WHERE attrelid = $1 AND attnum > 0 ORDER BY attnum",
      params);
  if (!rows) return fail(rows);
  std::vector<TableColumn> columns;
  for (const Row& r : *rows) {
    columns.push_back({.attnum = std::atoi(text(r, 0).c_str()), .name = text(r, 1), .type = text(r, 2),
                       .not_null = text(r, 3) == "t", .dropped = text(r, 4) == "t", .generated = text(r, 5) == "t"});
  }
  auto differences = column_differences(columns, config.table.fields, config.output.lob_columns);
  if (!differences.empty()) return std::unexpected(TableMismatch{.table = t.name, .differences = std::move(differences)});
  return {};
}

// A constraint that the loaded rows must satisfy: its name and the SQL
// expression the server keeps for it.
struct Constraint {
  std::string name;
  std::string expression;
};

std::expected<std::vector<Constraint>, LoadError> read_constraints(PgSession& db, const Target& t) {
  const std::string params[] = {t.oid};
  auto rows = db.query(
      "SELECT 'check constraint ' || quote_ident(conname), pg_get_expr(conbin, conrelid) FROM pg_constraint "
      "WHERE conrelid = $1 AND contype = 'c' "
      "UNION ALL SELECT 'the partition bound', pg_get_partition_constraintdef($1) "
      "WHERE pg_get_partition_constraintdef($1) IS NOT NULL",
      params);
  if (!rows) return fail(rows);
  std::vector<Constraint> out;
  for (const Row& r : *rows) out.push_back({text(r, 0), text(r, 1)});
  return out;
}

// One scan counts, per constraint, the rows for which it is false (NULL
// passes, as on INSERT).
std::expected<void, LoadError> verify_constraints(PgSession& db, const Target& t,
                                                  const std::vector<Constraint>& constraints) {
  if (constraints.empty()) return {};
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    sql += fmt::format("{}count(*) FILTER (WHERE NOT ({}))", i ? ", " : "", constraints[i].expression);
  }
  auto row = db.query_row(sql + " FROM ONLY " + t.name);
  if (!row) return fail(row);
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (text(*row, i) != "0") {
      return std::unexpected(ConstraintViolated{.table = t.name, .constraint = constraints[i].name, .rows = text(*row, i)});
    }
  }
  return {};
}

// A relation file path as pg_relation_filepath gives it: directory and
// file number.
struct FilePath {
  std::string directory;
  std::uint32_t number = 0;
};

std::expected<FilePath, LoadError> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  char* end = nullptr;
  const unsigned long long number = std::strtoull(last.c_str(), &end, 10);
  if (last.empty() || *end != '\0' || number > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("The server gave the relation file path " + debug_quote(path) + ", which pelk cannot use");
  }
  return FilePath{.directory = slash == std::string::npos ? "" : path.substr(0, slash),
                  .number = static_cast<std::uint32_t>(number)};
}


// The transaction of one load: rolled back unless committed, also when the
// connection is gone (then the server has rolled it back already).
class Transaction {
 public:
  explicit Transaction(PgSession& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.execute("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] std::expected<void, LoadError> begin() {
    if (auto r = db_.execute("BEGIN"); !r) return r;
    open_ = true;
    // The connection idles while the loader writes, for as long as that takes.
    return db_.execute("SET LOCAL idle_in_transaction_session_timeout = 0");
  }
  [[nodiscard]] std::expected<void, LoadError> commit() {
    open_ = false;  // a failed COMMIT ends the transaction too
    return db_.execute("COMMIT");
  }

 private:
  PgSession& db_;
  bool open_ = false;
};

// {"a","b"} with every element quoted, for a text[] parameter.
std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::optional<std::uint64_t> input_size(const std::optional<std::string>& input) {
  struct stat st {};
  const int r = input ? ::stat(input->c_str(), &st) : ::fstat(STDIN_FILENO, &st);
  if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

struct Timing {
  double load_seconds = 0;
  double attach_seconds = 0;
  std::uint64_t pages_logged_ahead = 0;  // WAL-logged while the loader wrote them
};

class TableLoad {
 public:
  TableLoad(PgSession& db, Config& config, const TableLoadOptions& options, LoadStats& stats)
      : db_(db), config_(config), options_(options), stats_(stats) {}

  // The quoted table name on success.
  std::expected<std::string, LoadError> run(Timing& timing) {
    auto server = read_server_side(db_, config_, options_);
    if (!server) return fail(server);
    if (auto ok = check_data_directory(server->data_dir, server->process); !ok) return fail(ok);
    Transaction transaction(db_);
    if (auto r = transaction.begin(); !r) return fail(r);
    auto target = lock_table(db_, config_.table.name);
    if (!target) return fail(target);
    if (auto r = check_kind(db_, *target); !r) return fail(r);
    if (auto r = check_columns(db_, *target, config_); !r) return fail(r);
    auto constraints = read_constraints(db_, *target);
    if (!constraints) return fail(constraints);
    if (auto r = empty_table(*target); !r) return fail(r);
    auto out_dir = point_at_new_files(*target, server->data_dir);
    if (!out_dir) return fail(out_dir);

    const auto start = Clock::now();
    ProgressLine progress(input_size(options_.input));
    auto logged_ahead = write_files(*target, *out_dir, server->logs_ahead, progress);
    if (!logged_ahead) return fail(logged_ahead);
    const auto written = Clock::now();
    progress.step("taking the new files into use: WAL-logging, index rebuild, analyze");
    if (auto r = take_into_use(*target); !r) return fail(r);
    if (auto r = verify_constraints(db_, *target, *constraints); !r) return fail(r);
    if (auto r = transaction.commit(); !r) return fail(r);
    timing.load_seconds = std::chrono::duration<double>(written - start).count();
    timing.pages_logged_ahead = *logged_ahead;
    timing.attach_seconds = std::chrono::duration<double>(Clock::now() - written).count();
    return target->name;
  }

 private:
  // Without --replace only an empty table is loaded; with it, and always
  // for the load itself, TRUNCATE gives the table, its TOAST relation and its
  // indexes new, empty files (the old ones go at commit, the new ones at
  // rollback).
  std::expected<void, LoadError> empty_table(const Target& t) {
    auto holds = db_.query_row("SELECT EXISTS (SELECT FROM ONLY " + t.name + ")");
    if (!holds) return fail(holds);
    if (text(*holds, 0) == "t" && !options_.replace) {
      return refuse(fmt::format("{} holds rows; give --replace to replace them (the table is unchanged)", t.name));
    }
    return db_.execute("TRUNCATE ONLY " + t.name);
  }

  // Points the configuration at the new files; returns their directory.
  std::expected<fs::path, LoadError> point_at_new_files(const Target& t, const fs::path& data_dir) {
    const std::string params[] = {t.oid};
    auto row = db_.query_row(
        "SELECT pg_relation_filepath(c.oid), c.reltoastrelid, "
        "CASE WHEN c.reltoastrelid <> 0 THEN pg_relation_filepath(c.reltoastrelid) END FROM pg_class c "
        "WHERE c.oid = $1",
        params);
    if (!row) return fail(row);
    auto table_file = split_path(text(*row, 0));
    if (!table_file) return fail(table_file);
    config_.output.oid = table_file->number;
    config_.output.toast_oid.reset();
    config_.output.toast_relid.reset();
    if (text(*row, 1) != "0") {
      auto toast_file = split_path(text(*row, 2));
      if (!toast_file) return fail(toast_file);
      if (toast_file->directory != table_file->directory) return refuse("The TOAST relation of " + t.name + " lies in another directory");
      config_.output.toast_oid = toast_file->number;
      config_.output.toast_relid = static_cast<std::uint32_t>(std::strtoul(text(*row, 1).c_str(), nullptr, 10));
    }
    if (auto r = prepare_lob_relation(t, table_file->directory); !r) return fail(r);
    const fs::path file = data_dir / text(*row, 0);
    if (auto r = check_relation_file(file); !r) return fail(r);
    return file.parent_path();
  }

  // Large-object columns: the loader writes the pieces into a relation of
  // their own, created in this transaction, which the attach function turns
  // into large objects and drops. OIDs are taken upwards from above every
  // existing large object; a clash with one created meanwhile fails the
  // attach, and with it the whole load.
  std::expected<void, LoadError> prepare_lob_relation(const Target& t, const std::string& directory) {
    config_.output.lob_oid.reset();
    if (config_.output.lob_columns.empty()) return {};
    lob_relation_ = t.schema + ".pelk_lob_" + t.oid;
    if (auto r = db_.execute("CREATE TABLE " + lob_relation_ + " (loid oid NOT NULL, pageno int4 NOT NULL, "
                             "data bytea NOT NULL)");
        !r) {
      return r;
    }
    const std::string params[] = {lob_relation_};
    auto row = db_.query_row(
        "SELECT pg_relation_filepath($1::regclass), "
        "greatest(coalesce(max(oid::bigint), 0) + 1, 16384) FROM pg_largeobject_metadata",
        params);
    if (!row) return fail(row);
    auto file = split_path(text(*row, 0));
    if (!file) return fail(file);
    if (file->directory != directory) {
      return refuse(t.name + " is not in the database's default tablespace, where the large-object pieces go");
    }
    config_.output.lob_oid = file->number;
    config_.lob_free_oids.reset();
    config_.lob_free_oids_vec = FreeOidsGenerator{};
    const unsigned long long first = std::strtoull(text(*row, 1).c_str(), nullptr, 10);
    constexpr std::uint32_t kLastOid = std::numeric_limits<std::uint32_t>::max();
    if (first <= kLastOid) config_.lob_free_oids_vec->oids.push_back({static_cast<std::uint32_t>(first), kLastOid});
    return {};
  }

  // Runs the loader while a watcher, which has the connection to itself
  // meanwhile, ends the process at once should the server drop it (the
  // server has then rolled back and removed the new files, and writing on
  // would only leave strays beside them) and, with `logs_ahead`, WAL-logs the
  // blocks the loader has finished, so that the attach function logs only
  // the rest. Returns how many pages were logged so.
  std::expected<std::uint64_t, LoadError> write_files(const Target& t, const fs::path& out_dir, bool logs_ahead,
                                                      ProgressLine& progress) {
    std::optional<fs::path> input;
    if (options_.input) input = *options_.input;
    DelayedMessages messages;
    WrittenBlocks written;
    stats_.written = &written;
    BlockCounts logged;
    std::optional<LoadError> ahead_failed;
    std::jthread watch([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (db_.hung_up(std::chrono::milliseconds(10))) {
          fmt::print(stderr, "\npelk: error: the server closed the connection during the load; it rolls the "
                             "transaction back, so the table is as it was\n");
          std::_Exit(1);
        }
        if (!logs_ahead || ahead_failed) continue;
        const std::optional<BlockCounts> due = written.due(logged);
        if (!due) continue;
        const std::string params[] = {t.oid, std::to_string(due->table), std::to_string(due->toast)};
        auto done = db_.execute("SELECT ludra_log_pelk_pages_upto($1::oid::regclass, $2::bigint, $3::bigint)",
                                params);
        if (done) {
          logged = *due;
        } else {
          ahead_failed = std::move(done.error());
        }
      }
    });
    auto loaded = load(config_, input, out_dir, messages, stats_,
                       [&progress](const LoadProgress& p) { progress.update(p); });
    watch.request_stop();
    watch.join();
    stats_.written = nullptr;
    progress.clear();
    for (const std::string& m : messages.take()) fmt::print(stderr, "pelk: warning: {}\n", m);
    if (!loaded) return std::unexpected(LoadFailed{.table = t.name, .source = box(std::move(loaded.error()))});
    // The failed statement has ended the transaction: nothing more can be done in it.
    if (ahead_failed) return std::unexpected(std::move(*ahead_failed));
    return logged.table + logged.toast;
  }

  // WAL-logging of every new page and the rebuild of every index of the
  // table (its TOAST index included), the server function's work; then
  // ANALYZE, as the new files come without statistics.
  std::expected<void, LoadError> take_into_use(const Target& t) {
    if (lob_relation_.empty()) {
      const std::string params[] = {t.oid};
      if (auto r = db_.execute("SELECT ludra_attach_pelk_data($1::oid::regclass)", params); !r) return r;
    } else {
      const std::string params[] = {t.oid, lob_relation_, text_array(config_.output.lob_columns)};
      if (auto r = db_.execute("SELECT ludra_attach_pelk_data($1::oid::regclass, $2::regclass, $3::text[])", params);
          !r) {
        return r;
      }
    }
    return db_.execute("ANALYZE " + t.name);
  }

  PgSession& db_;
  Config& config_;
  const TableLoadOptions& options_;
  LoadStats& stats_;
  std::string lob_relation_;  // quoted, with its schema; empty without large-object columns
};

}  // namespace

int run_table_load(const TableLoadOptions& options) {
  const auto start = Clock::now();
  auto config = read_config_file(options.config, ParseOptions{.oid_required = false});
  if (!config) {
    fmt::print(stderr, "pelk: error: {}\n", error_report(config.error()));
    return 1;
  }
  auto db = PgSession::connect(options.connection);
  if (!db) {
    fmt::print(stderr, "pelk: error: {}\n", error_report(db.error()));
    return 1;
  }
  LoadStats stats;
  Timing timing;
  auto table = TableLoad(*db, *config, options, stats).run(timing);
  if (!table) {
    fmt::print(stderr, "pelk: error: {}\n", error_report(table.error()));
    return 1;
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print(stderr,
             "pelk: loaded {} rows into {}: {} pages in {:.1f} s (writing {:.1f} s, of its pages {} WAL-logged "
             "meanwhile; taking into use {:.1f} s)\n",
             stats.records, *table, stats.pages, total, timing.load_seconds, timing.pages_logged_ahead,
             timing.attach_seconds);
  if (options.stats) {
    fmt::print(stderr, "pelk: {} records in {} chunks, {} pages in {} files; {:.3f} s flushing to stable storage\n",
               stats.records, stats.chunks, stats.pages, stats.files,
               std::chrono::duration<double>(stats.sync_time).count());
  }
  return 0;
}

}  // namespace pelk::tool
