#pragma once
// `pelk load --connection`: loads a CSV file into an existing table, in one
// transaction of the server, all or nothing.
//
// Before anything is written: the server's page and segment sizes and data
// checksums fit the configuration, the data directory is the running
// server's and belongs to this process's user, and the table (locked ACCESS
// EXCLUSIVE) is a permanent heap table whose columns match the description,
// without foreign keys, triggers or publications (a direct load would bypass
// them), and empty unless replacing. Then TRUNCATE gives the table, its TOAST
// relation and its indexes fresh files, the loader writes the new files, the
// server function ludra_attach_pelk_data WAL-logs them, rebuilds every index
// and analyzes the table, the CHECK constraints and the partition bound are
// checked over the loaded rows, and the transaction commits. Any failure, a
// lost connection or a kill rolls back: the server drops the new files and
// the table keeps its old ones.
#include <optional>
#include <string>

namespace pelk::tool {

struct TableLoadOptions {
  std::string config;                 // the Pelk configuration file
  std::optional<std::string> input;   // standard input when absent
  std::string connection;             // libpq connection string
  bool replace = false;               // a table with rows is refused without it
  std::optional<std::string> data_dir;  // else the server's data_directory
  bool stats = false;                 // the loader's own figures too
};

// Runs the load and reports on standard error; returns the exit status.
[[nodiscard]] int run_table_load(const TableLoadOptions& options);

}  // namespace pelk::tool
