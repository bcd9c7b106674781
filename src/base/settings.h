#pragma once
// UploadSettings: what the upload driver needs, built once at startup and kept
// for the whole process. The per-file upload points `pelk` at the chunk at
// hand (table name, output OID, the chunk's own TOAST OID, and with
// lob_columns its own large-object relation and free OIDs; see upload.h);
// nothing else changes after startup.
#include <cstdint>
#include <optional>
#include <string>

#include "base/instance_range.h"
#include "pelk/config.h"

namespace tarvo {

struct UploadSettings {
  pelk::Config pelk;             // the Pelk configuration file, decoded
  std::string csv_directory;     // where the CSV files arrive
  std::string ludra_connection;  // libpq connection string
  std::string data_directory;    // the server's data directory
  std::uint32_t max_rotation_age = 0;  // minutes a file must be unchanged before a scan uploads it
  std::uint32_t compact_period = 24 * 60;  // minutes; partitions of one closed period are merged (0: never)
  std::optional<std::uint32_t> retention;  // minutes; partitions wholly older than this are dropped
  // Minutes; rows dated further ahead of the server's clock make a file
  // invalid (0: no limit).
  std::uint32_t future_tolerance = 24 * 60;
  std::optional<InstanceRange> instances;  // the instances this node takes (none: every instance)
  // Rows at most in an upload group: small files of one instance that are
  // ready in one pass share one chunk up to this many rows (0: every file
  // gets a chunk of its own). The configuration's default is the app's.
  std::uint64_t group_rows = 0;
  // Minutes after its end before a period is merged (late files arrive).
  std::uint32_t compact_delay = 60;
  // Minutes; files in tarvo_swap older than this are removed (none: kept).
  std::optional<std::uint32_t> swap_retention;
  // A file whose rows overlap partitions of its instance is merged with them
  // (false), or refused into tarvo_error (true: `late_files: refuse`).
  bool refuse_late_files = false;
  // Connections on which a pass uploads the groups of small files of
  // different instances at once (1: one upload at a time). The
  // configuration's default is the app's.
  std::uint32_t upload_connections = 1;
};

// Sub-directories of the CSV directory that take the processed and the failed
// files. Created when the CSV directory is opened (later, at a move, when the
// directory could not be written then; directory/csv_directory.h).
inline constexpr const char* kSwapDirectoryName = "tarvo_swap";
inline constexpr const char* kErrorDirectoryName = "tarvo_error";

}  // namespace tarvo
