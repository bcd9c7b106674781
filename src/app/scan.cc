#include "app/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "compact/compact.h"
#include "server/data_directory.h"
#include "server/ledger.h"
#include "base/metrics.h"
#include "server/ludra_client.h"
#include "pelk/log.h"
#include "upload/pass_uploads.h"
#include "server/schema.h"
#include "server/statistics.h"
#include "upload/upload.h"
#include "app/watch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using directory::EntryKind;
constexpr std::string_view kTarget = "tarvo";

using directory::hidden;

// Whole seconds from the modification time to `reference`, or nullopt when
// the file lies in the future (FileAge, dropped without a log line).
std::optional<std::int64_t> age_seconds(const pelk::FileIdentity& file, const struct timespec& reference) {
  if (file.mtime_seconds > reference.tv_sec ||
      (file.mtime_seconds == reference.tv_sec && file.mtime_nanos > reference.tv_nsec)) {
    return std::nullopt;
  }
  std::int64_t secs = reference.tv_sec - file.mtime_seconds;
  if (reference.tv_nsec < file.mtime_nanos) secs -= 1;
  return secs;
}

}  // namespace

std::expected<void, TarvoError> scan_directory(directory::CsvDirectory& dir, const std::vector<std::string>& names,
                                               std::uint32_t max_rotation_age, const FileHandler& handle,
                                               const StopCheck& stop) {
  auto stopping = [&stop] { return stop && stop(); };
  auto entries = dir.list();
  if (!entries) return std::unexpected(std::move(entries.error()));
  struct timespec reference {};
  ::clock_gettime(CLOCK_REALTIME, &reference);

  for (const std::string& name : names) {
    if (stopping()) return {};
    if (hidden(name) || name.find('/') != std::string::npos) continue;
    // Gone (already moved, or never there), a link or not a file: passed over.
    if (dir.kind({name, DT_UNKNOWN}).value_or(EntryKind::kOther) == EntryKind::kRegular) handle(name);
  }

  dir.forget_unlisted(*entries);
  std::erase_if(*entries, [](const directory::Entry& e) { return hidden(e.name); });
  // One directory: comparing full paths is comparing names byte by byte.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  const std::int64_t min_age = static_cast<std::int64_t>(max_rotation_age) * 60;
  for (const directory::Entry& entry : *entries) {
    if (stopping()) return {};
    auto kind = dir.kind(entry);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == EntryKind::kGone) continue;  // moved or removed since the listing
    if (*kind == EntryKind::kOther) {
      if (dir.due_not_a_file_warning(entry.name)) {
        pelk::log::write(pelk::log::Level::Warn, kTarget,
                         tarvo::quoted(dir.path_of(entry.name).string()) + " is not a file, skipping");
      }
      continue;
    }
    auto now = dir.identity(entry.name);
    if (!now) continue;  // FileMetadata: dropped
    const auto age = age_seconds(*now, reference);
    if (!age) continue;  // FileAge: dropped
    if (*age >= min_age) handle(entry.name);
  }
  return {};
}

namespace {

// The figures of the metrics that come from the server: the partitions, and
// at the first pass the last attach as the ledger knows it.
void count_server_figures(LudraClient& client) {
  count_partitions(client);
  static bool asked_ledger = false;
  if (std::exchange(asked_ledger, true)) return;
  if (auto last = ledger::last_attach_time(client); last && *last) {
    metrics::registry().last_attach_before_start(std::chrono::system_clock::time_point(std::chrono::seconds(**last)));
  }
}

// Files of the last pass that a producer wrote to after they were taken.
void warn_appended(directory::CsvDirectory& dir) {
  for (const directory::Appended& file : dir.appended_since_moved()) {
    pelk::log::logf(pelk::log::Level::Warn, kTarget,
                    "{} grew by {} bytes after it was uploaded: rows written to it after it was taken are not in "
                    "the archive",
                    tarvo::quoted(file.path.string()), file.bytes);
    metrics::registry().appended_after_upload();
  }
}

}  // namespace

std::expected<void, TarvoError> process_directory(const UploadSettings& settings, const std::vector<std::string>& names,
                                                  directory::CsvDirectory& dir, PendingMoves& pending,
                                                  Deferrals& deferrals) {
  const statistics::UploadsRunning uploading;
  auto client = LudraClient::connect(settings.ludra_connection);
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto r = prove_data_directory(*client, settings.data_directory); !r) return r;
  // The table description as it stands at the start of the pass.
  const std::vector<pelk::FieldDescription> fields = settings.pelk.table.fields;
  if (auto r = create_schema(*client, fields, settings.pelk.output.lob_columns); !r) return r;
  ledger::remove_lost_files(*client, settings.data_directory);
  ledger::drop_abandoned(*client);
  compact::drop_abandoned_merges(*client);
  analyze_unanalyzed_chunks(*client);
  pending.prune(dir);
  dir.check_names();
  warn_appended(dir);
  std::optional<TarvoError> ended;
  PassUploads uploads(fields, *client, settings, dir, pending, deferrals);
  auto scanned = scan_directory(
      dir, names, settings.max_rotation_age,
      [&](const std::string& name) {
        auto r = uploads.add(name);
        if (!r) ended = std::move(r.error());
      },
      [&] { return ended.has_value() || stop_requested(); });
  if (!ended) {
    if (auto r = uploads.upload_waiting(); !r) ended = std::move(r.error());
  }
  if (ended) return std::unexpected(std::move(*ended));
  if (client->usable()) count_server_figures(*client);
  return scanned;
}

}  // namespace tarvo
