#include "upload/pass_uploads.h"
#include "upload/handled.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "server/fault.h"
#include "server/ledger.h"
#include "base/notify.h"
#include "base/stop.h"
#include "base/metrics.h"
#include "pelk/csv.h"
#include "pelk/input_file.h"
#include "pelk/log.h"
#include "upload/upload.h"

namespace tarvo {

using pelk::log::Level;

PassUploads::PassUploads(std::span<const pelk::FieldDescription> fields, LudraClient& client,
                         const UploadSettings& settings, directory::CsvDirectory& dir, PendingMoves& pending,
                         Deferrals& deferrals)
    : fields_(fields), client_(client), settings_(settings), dir_(dir), pending_(pending), deferrals_(deferrals) {}

PassUploads::~PassUploads() = default;

std::expected<void, TarvoError> PassUploads::add(const std::string& name) {
  // A named file is listed by the scan again while it waits for its chunk.
  if (!seen_.insert(name).second) return {};
  if (pending_.retry(dir_, name)) return {};
  auto h = std::make_unique<Handled>();
  h->name = name;
  if (auto now = dir_.identity(name)) {
    const std::optional<unsigned> due = deferrals_.attempt(name, *now);
    if (!due) return {};
    h->attempt = *due;
  }
  {
    notify::FileInHand in_hand(dir_.path_of(name));
    open_and_plan(*h, fields_, client_, settings_, dir_);
  }
  if (!h->plan) {
    // The waiting files are uploaded before an outage ends the pass: they
    // hold the descriptors that a shortage of them wants back.
    if (h->outcome.ends_pass && !waiting_.empty()) (void)upload_waiting();
    return finish(*h);
  }
  waiting_.push_back(std::move(h));
  if (waiting_.size() >= most_waiting()) return upload_waiting();
  return {};
}

std::size_t PassUploads::most_waiting() {
  static const std::size_t most = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostWaiting;
    const auto usable = static_cast<std::size_t>(limit.rlim_cur);
    if (usable <= 2 * kReservedDescriptors) return std::size_t{1};
    return std::min(kMostWaiting, (usable - kReservedDescriptors) / 2);
  }();
  return most;
}

std::expected<void, TarvoError> PassUploads::upload_waiting() {
  std::optional<TarvoError> ended;
  // The waiting files whose content is attached already, in one statement:
  // upload() takes them for duplicates, as those of this pass's uploads.
  std::vector<std::string> digests;
  for (const auto& h : waiting_) digests.push_back(h->summary.digest);
  auto holders = ledger::attached_chunks(client_, digests);
  if (!holders) {
    // As when one file's lookup fails: nothing of the batch is uploaded.
    for (const auto& h : waiting_) {
      h->plan.reset();
      h->outcome = stays(h->file->path(), *h->file, holders.error());
      if (auto r = finish(*h); !r && !ended) ended = std::move(r.error());
    }
  } else {
    attached_.merge(*holders);
    upload_on_lanes(upload_groups(waiting_, settings_.group_rows),
                    [&](const std::vector<Handled*>& group) { finish_group(group, ended); });
  }
  waiting_.clear();
  if (ended) return std::unexpected(std::move(*ended));
  return {};
}

void PassUploads::finish_group(const std::vector<Handled*>& group, std::optional<TarvoError>& ended) {
  dir_.defer_syncs(group.size() > 1);
  for (Handled* h : group) {
    if (auto r = finish(*h); !r && !ended) ended = std::move(r.error());
  }
  dir_.defer_syncs(false);
  if (auto r = dir_.sync_moves(); !r) {
    log_line(Level::Error, "Unable to flush the moves of an upload group: " + error_report(r.error()));
  }
}

std::expected<void, TarvoError> PassUploads::finish(Handled& h) {
  Outcome& outcome = h.outcome;
  if (outcome.passing && outcome.read) {
    deferrals_.failed(h.name, *outcome.read, h.attempt);
  } else if (outcome.to != Destination::kStay || !outcome.ends_pass) {
    deferrals_.forget(h.name);
  }
  const auto move_start = std::chrono::steady_clock::now();
  settle(h.name, outcome, dir_, pending_);
  h.times.move = std::chrono::steady_clock::now() - move_start;
  count_in_metrics(outcome, h.times, h.times.move + (move_start - h.start));
  // Whichever lane uploaded it, the file reaches the STATUS line from here.
  if (outcome.tally == metrics::Outcome::kAttached) notify::file_uploaded(dir_.path_of(h.name), h.times.rows);
  // For operators: where the time of every validated file went.
  if (h.times.validation != UploadTimes::Duration{}) log_line(Level::Debug, timing_line(h.name, h.times));
  if (outcome.ends_pass) return std::unexpected(std::move(*outcome.ends_pass));
  return {};
}

}  // namespace tarvo
