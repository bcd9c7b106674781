#pragma once
// Access to the throw-away PostgreSQL 15 cluster of the end-to-end tests.
//
// How the cluster gets there: CTest's fixture `pg_cluster` runs
// `scripts/pg-cluster start <build>/pg-cluster` before the first e2e test and
// `scripts/pg-cluster stop` after the last one (also when tests fail). The
// cluster has data checksums on, trust authentication, the extensions amcheck
// and pageinspect in the database `postgres`, a private unix socket directory
// and a free port on localhost.
//
// Using it in a test (tests/e2e/<topic>_test.cc, picked up by the glob):
//   e2e::Connection db;                    // connects to `postgres` as `postgres`
//   db.exec("CREATE TABLE t (a int)");     // records a test failure on error
//   EXPECT_EQ(db.query_value("SELECT count(*) FROM t"), "0");
//   e2e::conninfo()                        // "host=... port=... user=postgres dbname=postgres"
//   e2e::data_dir()                        // the cluster's PGDATA
//   e2e::run_command("pg_amcheck ...")     // exit status and output (stdout+stderr)
//   e2e::stop_server(); ...; e2e::start_server();   // e.g. for pg_checksums --check
//
// Rules for tests:
// - Every e2e test runs as the cluster's OS user (`postgres` when ctest runs as
//   root), so files a test writes under the data directory belong to the server.
//   Temporary files go under /tmp (make_temp_dir()), not into the source tree.
// - The tests share one cluster and run one at a time (RESOURCE_LOCK). Leave it
//   running and usable: drop what you create or use names of your own, and
//   restart the server if you stopped it (ServerStopped does that for you).
// - Loading the environment also exports PGHOST, PGPORT, PGDATA, PGUSER,
//   PGDATABASE and PATH (with the server's bin directory) into this process, so
//   psql, pg_checksums and `tarvo` started through run_command find the cluster.
// - By hand: `scripts/pg-cluster start build/pg-cluster`, then run
//   build/tests/e2e/e2e_tests (as postgres when root), then `scripts/pg-cluster
//   stop build/pg-cluster`; `ctest --test-dir build -L e2e` does all three.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace e2e {

// The settings of the running cluster, read once from its env file (the file
// named by PG_CLUSTER_ENV, else <build>/pg-cluster/env). A missing file aborts
// the test program with a hint.
struct Cluster {
  std::string host;  // the unix socket directory
  std::string port;
  std::string data_dir;
  std::string user;
  std::string database;
  std::string bin_dir;  // the server's programs (pg_ctl, pg_checksums, ...)
  std::string log_file;
};
[[nodiscard]] const Cluster& cluster();
// The settings in a cluster's env file (PG_CLUSTER_DIR/env), or nullopt when
// it cannot be read.
[[nodiscard]] std::optional<Cluster> read_cluster(const std::string& env_file);

[[nodiscard]] std::string conninfo();
[[nodiscard]] std::string data_dir();

// One libpq connection, closed on destruction. Errors are recorded as
// (non-fatal) test failures naming the SQL and the server's message.
class Connection {
 public:
  Connection();  // to the cluster's default database
  explicit Connection(const std::string& conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool ok() const;
  // Runs one or more statements; false (and a test failure) on error.
  bool exec(const std::string& sql);
  // The first column of the first row as text; nullopt for NULL, no rows or an
  // error (the last also fails the test).
  [[nodiscard]] std::optional<std::string> query_value(const std::string& sql);
  // All rows, every value as text (nullopt for NULL).
  using Row = std::vector<std::optional<std::string>>;
  [[nodiscard]] std::vector<Row> query(const std::string& sql);

  [[nodiscard]] pg_conn* raw() const { return conn_; }

 private:
  pg_conn* conn_ = nullptr;
};

// The number of problems verify_heapam (with TOAST checks) reports over every
// partition of metric_archive of the database at `conninfo` (amcheck
// installed there).
[[nodiscard]] std::string heap_problems(const std::string& conninfo);

struct CommandResult {
  int status = -1;     // exit status; 128 + signal number when killed by a signal
  std::string output;  // standard output and standard error, interleaved
};
// `text` in single quotes for sh.
[[nodiscard]] std::string shell_quote(std::string_view text);

// Runs a shell command (sh -c) and collects its output.
[[nodiscard]] CommandResult run_command(const std::string& command);

// Stops the server cleanly (pg_ctl stop -m fast) / starts it again with the
// same settings. Failures are recorded as test failures.
void stop_server();
void start_server();

// Stops the server for the lifetime of the object and starts it again at the end.
class ServerStopped {
 public:
  ServerStopped() { stop_server(); }
  ~ServerStopped() { start_server(); }
  ServerStopped(const ServerStopped&) = delete;
  ServerStopped& operator=(const ServerStopped&) = delete;
};

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A cluster of a test's own beside the shared one (a primary with settings
// of its own, its standby, a base backup restored from a WAL archive), in a
// directory under /tmp, made by scripts/pg-cluster and stopped and removed on
// destruction. Failures of the script are recorded as test failures.
class OwnCluster {
 public:
  OwnCluster();
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  // `scripts/pg-cluster start`, with `env` (VAR=value ..., e.g.
  // PG_CLUSTER_DURABLE=1 PG_CLUSTER_SETTINGS=...) in front.
  bool start(const std::string& env = "");
  // `scripts/pg-cluster standby`: a hot standby of `primary`, streaming.
  bool start_standby_of(const OwnCluster& primary, const std::string& env = "");
  // `scripts/pg-cluster backup`: a base backup of `primary`, not started.
  bool back_up(const OwnCluster& primary);
  // `scripts/pg-cluster recover`: starts the backup, restores the WAL in
  // `archive` to its end and returns once recovery is over.
  bool recover(const std::string& archive, const std::string& env = "");
  // pg_ctl stop with the given mode (fast, immediate), then start again.
  bool restart(const std::string& mode);
  // pg_ctl stop with the given mode / start again, one at a time.
  bool stop(const std::string& mode = "fast");
  bool start_again();

  [[nodiscard]] const std::string& dir() const { return cluster_dir_; }
  // Valid after a start.
  [[nodiscard]] const Cluster& settings() const { return settings_; }
  [[nodiscard]] std::string conninfo(const std::string& database = "postgres") const;

 private:
  bool run(const std::string& env, const std::string& arguments);

  TempDir dir_;
  std::string cluster_dir_;
  Cluster settings_;
};

}  // namespace e2e
