/*
 * Finds the shared test cluster through its env file and gives tests SQL, shell commands and
 * server control on it, plus clusters of their own. The first call to cluster() reads the settings
 * and exports them to the environment; conninfo(), data_dir() and run_command() go through it, so
 * child programs find the server. Servers are controlled by running pg_ctl or scripts/pg-cluster
 * through run_command(). Failed SQL and server control become non-fatal test failures, but an
 * unreadable env file ends the program.
 */
#include "cluster.h"

#include <libpq-fe.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace e2e {
namespace {

bool read_env_file(const std::string& path, std::map<std::string, std::string>& vars) {
  std::ifstream in(path);
  if (!in) return false;
  // Lines of the form: export KEY='VALUE'
  for (std::string line; std::getline(in, line);) {
    // The prefix is 7 characters long: `export PGPORT='5432'` gives the key PGPORT with the value
    // 5432.
    if (line.starts_with("export ")) line.erase(0, 7);
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // The size check keeps a lone quote, which is both front and back, from being stripped as a
    // pair.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    vars[line.substr(0, eq)] = value;
  }
  return true;
}

// A key the file lacks gives an empty field, not an error: operator[] inserts it, which is why the
// map is not const.
Cluster cluster_from(std::map<std::string, std::string>& vars) {
  return Cluster{.host = vars["PGHOST"],
                 .port = vars["PGPORT"],
                 .data_dir = vars["PGDATA"],
                 .user = vars["PGUSER"],
                 .database = vars["PGDATABASE"],
                 .bin_dir = vars["PG_BIN"],
                 .log_file = vars["PG_CLUSTER_LOG"]};
}

Cluster load_cluster() {
  const char* file = std::getenv("PG_CLUSTER_ENV");
  const std::string env_file = file != nullptr && *file != '\0' ? file : E2E_DEFAULT_ENV_FILE;
  std::map<std::string, std::string> vars;
  if (!read_env_file(env_file, vars)) {
    std::fprintf(stderr,
                 "e2e: cannot read the cluster's env file %s\n"
                 "e2e: run the tests through ctest (fixture pg_cluster), or start the cluster by hand:\n"
                 "e2e:   scripts/pg-cluster start <build>/pg-cluster\n",
                 env_file.c_str());
    std::exit(2);
  }
  Cluster c = cluster_from(vars);
  // Child processes (psql, pg_checksums, tarvo) find the cluster the same way.
  for (const char* name : {"PGHOST", "PGPORT", "PGDATA", "PGUSER", "PGDATABASE"}) {
    ::setenv(name, vars[name].c_str(), 1);
  }
  const char* path = std::getenv("PATH");
  // The cluster's programs come first, so its psql and pg_checksums win over others installed on
  // the machine.
  const std::string new_path = c.bin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  ::setenv("PATH", new_path.c_str(), 1);
  return c;
}

// pg_ctl refuses root; the wrapper switches to the cluster's owner when needed.
std::string pg_ctl(const Cluster& c, const std::string& args) {
  // `args` goes in unquoted because it holds several options; callers quote the paths inside it.
  return fmt::format("{} {} -D {} {}", shell_quote(E2E_AS_CLUSTER_USER), shell_quote(c.bin_dir + "/pg_ctl"),
                     shell_quote(c.data_dir), args);
}

}  // namespace

std::optional<Cluster> read_cluster(const std::string& env_file) {
  std::map<std::string, std::string> vars;
  if (!read_env_file(env_file, vars)) return std::nullopt;
  return cluster_from(vars);
}

const Cluster& cluster() {
  static const Cluster c = load_cluster();
  return c;
}

std::string conninfo() {
  const Cluster& c = cluster();
  return fmt::format("host={} port={} user={} dbname={}", c.host, c.port, c.user, c.database);
}

std::string data_dir() { return cluster().data_dir; }

Connection::Connection() : Connection(conninfo()) {}

// libpq hands back an object even for a failed connection, so its message can be read here and the
// destructor still has to free it. Nothing is thrown: a test that needs the server checks ok().
Connection::Connection(const std::string& info) : conn_(PQconnectdb(info.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect with \"" << info << "\": " << PQerrorMessage(conn_);
  }
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

bool Connection::exec(const std::string& sql) {
  // Statements sent in one string run as one transaction unless they hold their own BEGIN or
  // COMMIT; the result is that of the last one, or of the one that failed.
  PGresult* res = PQexec(conn_, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  const bool good = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!good) ADD_FAILURE() << "SQL failed: " << sql << "\n" << PQerrorMessage(conn_);
  PQclear(res);
  return good;
}

std::vector<Connection::Row> Connection::query(const std::string& sql) {
  std::vector<Row> rows;
  PGresult* res = PQexec(conn_, sql.c_str());
  // A statement without a row set, such as CREATE TABLE, counts as a failure here; exec() takes
  // both kinds.
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "query failed: " << sql << "\n" << PQerrorMessage(conn_);
    PQclear(res);
    return rows;
  }
  const int n_rows = PQntuples(res);
  const int n_cols = PQnfields(res);
  rows.reserve(n_rows);
  for (int r = 0; r < n_rows; ++r) {
    Row& row = rows.emplace_back();
    for (int c = 0; c < n_cols; ++c) {
      // PQgetvalue gives an empty string for NULL as well, so NULL has to be asked for separately.
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
  }
  PQclear(res);
  return rows;
}

std::optional<std::string> Connection::query_value(const std::string& sql) {
  std::vector<Row> rows = query(sql);
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front().front();
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

CommandResult run_command(const std::string& command) {
  (void)cluster();  // the environment of the cluster is in place for the child
  CommandResult result;
  // The leading exec redirects the shell itself, so standard error is captured for a whole list of
  // commands, while a redirection inside `command` still takes precedence.
  FILE* pipe = ::popen(("exec 2>&1; " + command).c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return result;
  }
  char buf[4096];
  // The pipe is drained before pclose waits; a child with much output would otherwise block on a
  // full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

void stop_server() {
  const CommandResult r = run_command(pg_ctl(cluster(), "-m fast -w -t 60 stop"));
  if (r.status != 0) ADD_FAILURE() << "pg_ctl stop failed:\n" << r.output;
}

void start_server() {
  // Without -l the server would inherit the pipe of run_command and hold it open, and the read
  // there would not end while the server runs.
  const CommandResult r = run_command(pg_ctl(cluster(), "-w -t 60 -l " + shell_quote(cluster().log_file) + " start"));
  if (r.status != 0) ADD_FAILURE() << "pg_ctl start failed:\n" << r.output;
}

TempDir::TempDir() {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/e2e.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  } else {
    path_ = tmpl;
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

OwnCluster::OwnCluster() : cluster_dir_(dir_.path() + "/cluster") {}

// The body runs before the members are destroyed, so the server is stopped while its directory
// still exists; dir_ removes the files afterwards.
OwnCluster::~OwnCluster() { (void)run("", "stop " + shell_quote(cluster_dir_)); }

// `env` stays unquoted so that it splits into VAR=value words; a value with spaces needs quotes
// from the caller.
bool OwnCluster::run(const std::string& env, const std::string& arguments) {
  const CommandResult r = run_command(fmt::format("env PG_CLUSTER_BUILD={} {} {}/scripts/pg-cluster {}",
                                                  shell_quote(TARVO_BINARY_DIR), env, TARVO_SOURCE_DIR, arguments));
  if (r.status != 0) {
    ADD_FAILURE() << "scripts/pg-cluster " << arguments << " failed:\n" << r.output;
    return false;
  }
  // If the env file cannot be read, the earlier settings stay as they were.
  if (auto c = read_cluster(cluster_dir_ + "/env")) settings_ = *c;
  return true;
}

bool OwnCluster::start(const std::string& env) { return run(env, "start " + shell_quote(cluster_dir_)); }

bool OwnCluster::start_standby_of(const OwnCluster& primary, const std::string& env) {
  return run(env, "standby " + shell_quote(primary.dir()) + " " + shell_quote(cluster_dir_));
}

bool OwnCluster::back_up(const OwnCluster& primary) {
  return run("", "backup " + shell_quote(primary.dir()) + " " + shell_quote(cluster_dir_));
}

// Works on the directory that back_up() filled, so that call comes first on the same object.
bool OwnCluster::recover(const std::string& archive, const std::string& env) {
  return run(env, "recover " + shell_quote(cluster_dir_) + " " + shell_quote(archive));
}

namespace {
bool run_pg_ctl(const Cluster& c, const std::string& args) {
  const CommandResult r = run_command(pg_ctl(c, args));
  if (r.status != 0) ADD_FAILURE() << "pg_ctl " << args << " failed:\n" << r.output;
  return r.status == 0;
}
}  // namespace

// A failed stop ends the restart there; start_again() is not tried.
bool OwnCluster::restart(const std::string& mode) { return stop(mode) && start_again(); }

// Needs the settings that run() read. Mode immediate skips the shutdown checkpoint, so the next
// start goes through crash recovery.
bool OwnCluster::stop(const std::string& mode) { return run_pg_ctl(settings_, "-m " + mode + " -w -t 60 stop"); }

bool OwnCluster::start_again() {
  return run_pg_ctl(settings_, "-w -t 60 -l " + shell_quote(settings_.log_file) + " start");
}

std::string OwnCluster::conninfo(const std::string& database) const {
  return fmt::format("host={} port={} user={} dbname={}", settings_.host, settings_.port, settings_.user, database);
}

std::string heap_problems(const std::string& conninfo) {
  Connection db(conninfo);
  // verify_heapam returns one row per problem, so sound partitions add nothing and the count is
  // "0". A failed query gives "?", which no comparison with "0" can mistake for a good result.
  return db
      .query_value("SELECT count(*) FROM pg_inherits i, "
                   "LATERAL verify_heapam(i.inhrelid::regclass, check_toast => true) v "
                   "WHERE i.inhparent = 'metric_archive'::regclass")
      .value_or("?");
}

}  // namespace e2e
