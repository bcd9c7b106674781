// The driver of compaction and retention: Maintenance's steps (what is due
// in search.cc, the merge in swap.cc and copy.cc, retention in retention.cc),
// the daemon's thread that runs them (Background), and `tarvo compact`.
#include "compact/compact.h"
#include "compact/merge_steps.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/metrics.h"
#include "base/stop.h"
#include "directory/swap_retention.h"
#include "pelk/log.h"
#include "server/fault.h"
#include "server/ledger.h"
#include "server/schema.h"
#include "server/statistics.h"

namespace tarvo::compact {
namespace {

using pelk::log::Level;

// A connection for the steps. Their searches' cost estimates grow with the
// ledger and can pass jit_above_cost, though they run in milliseconds: JIT
// compiling one takes longer than running it.
std::expected<LudraClient, TarvoError> connect_for_steps(const std::string& connection) {
  auto client = LudraClient::connect(connection);
  if (!client) return client;
  if (auto r = client->execute("SET jit = off"); !r) return std::unexpected(std::move(r.error()));
  return client;
}

}  // namespace

bool Maintenance::due() const { return !idle_until_ || std::chrono::steady_clock::now() >= *idle_until_; }

std::expected<bool, TarvoError> Maintenance::step(LudraClient& client, const UploadSettings& settings) {
  const bool searched = due();
  idle_until_.reset();
  if (searched) retain_swap(settings);
  auto worked = try_step(client, settings);
  if (!worked || !*worked) {
    end_analyses(client, settings);
    if (!idle_until_) idle_until_ = std::chrono::steady_clock::now() + search_interval_;
    // A merge put off for a shorter time is tried again when its wait ends.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(put_off_, [now](const auto& entry) { return entry.second.at + std::chrono::hours(1) < now; });
    for (const auto& [key, retry] : put_off_) {
      if (retry.at > now) idle_until_ = std::min(*idle_until_, retry.at);
    }
  }
  return worked;
}

void Maintenance::retain_swap(const UploadSettings& settings) {
  if (!settings.swap_retention || swap_fd_ < 0) return;
  auto removed = directory::remove_older_than(swap_fd_, std::chrono::minutes(*settings.swap_retention));
  if (!removed) {
    pelk::log::write(Level::Warn, kTarget, "Unable to clear old files from tarvo_swap: " + error_report(removed.error()));
  } else if (*removed > 0) {
    pelk::log::logf(Level::Info, kTarget, "Removed {} files older than swap_retention from tarvo_swap", *removed);
  }
}

bool Maintenance::analyze_pending(LudraClient& client, const UploadSettings& settings, bool in_transaction) {
  // After a stop it is left to the next upload pass.
  if (unanalyzed_.empty() || stop_requested()) return true;
  auto sql = statistics::analyze_sql(client, unanalyzed_);
  if (!sql) return true;
  if (!analyzer_ || !analyzer_->usable()) {
    auto side = LudraClient::connect(settings.ludra_connection);
    if (!side) {
      analyzer_.reset();
      if (in_transaction) return false;    // after the commit, then
      client.execute_in_background(*sql);  // the next statement on it waits
      unanalyzed_.clear();
      return true;
    }
    analyzer_.emplace(std::move(*side));
  }
  analyzer_->execute_in_background(*sql);  // after the ANALYZE in hand
  unanalyzed_.clear();
  return true;
}

void Maintenance::end_analyses(LudraClient& client, const UploadSettings& settings) {
  (void)analyze_pending(client, settings, false);
  analyzer_.reset();  // waits for it
}

std::expected<bool, TarvoError> Maintenance::merge_step(LudraClient& client, const UploadSettings& settings,
                                                        const Period& period) {
  // A merged partition this merge replaces needs no statistics.
  const std::vector<std::string> replaced = partitions_of(period);
  if (std::find(replaced.begin(), replaced.end(), unanalyzed_) != replaced.end()) unanalyzed_.clear();
  // The ANALYZE of the partition merged before runs beside this merge's
  // swap, when the server has a processor to spare for it.
  auto merged = merge_period(client, settings, period,
                             [&] { (void)analyze_pending(client, settings, true); });
  (void)analyze_pending(client, settings, false);
  if (merged) {
    put_off_.erase(period.late_chunk.empty() ? period.instance + "\n" + period.start : period.late_chunk);
    metrics::registry().merged();
    unanalyzed_ = *merged;
    count_partitions(client);
    return true;
  }
  const Fault fault = diagnose(merged.error()).fault;
  if (stop_requested() || fault == Fault::kStopped || fault == Fault::kOutage || fault == Fault::kConfig || !client.usable()) {
    return fail(merged);
  }
  // Readers held the archive, a lock timeout, a deadlock, a partition
  // attached meanwhile: planned anew and tried again, after a back-off.
  const std::string key = period.late_chunk.empty() ? period.instance + "\n" + period.start : period.late_chunk;
  if (merged.error().is<err::LockWait>() || fault == Fault::kPassing) {
    const auto wait = put_off(key, merged.error().is<err::ChangedMeanwhile>());
    pelk::log::logf(Level::Warn, kTarget, "The merge of {} is tried again in {} s: {}", describe(period), wait.count(),
                    error_report(merged.error()));
    return true;
  }
  // The merge's own failure: the late chunk and its files' rows stay as they
  // are (its rows are in neither the archive nor the CSV directory
  // otherwise), and so do the partitions; tried again after a longer wait.
  const auto wait = put_off(key, false);
  pelk::log::logf(period.late_chunk.empty() ? Level::Warn : Level::Error, kTarget,
                  "The partitions of {} stay as they are for now, tried again in {} s: {}", describe(period),
                  wait.count(), error_report(merged.error()));
  ++failures_;
  return true;
}

std::chrono::seconds Maintenance::put_off(const std::string& key, bool soon) {
  Retry& retry = put_off_[key];
  const std::chrono::seconds longest = std::max<std::chrono::seconds>(search_interval_, std::chrono::seconds(1));
  retry.wait = soon ? std::chrono::seconds(1)
                    : std::min(longest, std::max(std::chrono::seconds(1), retry.wait * 2));
  retry.at = std::chrono::steady_clock::now() + retry.wait;
  return retry.wait;
}

std::set<std::string> Maintenance::waiting() const {
  std::set<std::string> keys;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [key, retry] : put_off_) {
    if (retry.at > now) keys.insert(key);
  }
  return keys;
}

std::expected<bool, TarvoError> Maintenance::try_step(LudraClient& client, const UploadSettings& settings) {
  // Rows of large-object columns point at large objects that neither a merge
  // nor a drop of their partition would carry along or remove.
  if (!settings.pelk.output.lob_columns.empty()) {
    if (!warned_lob_) {
      pelk::log::write(Level::Warn, kTarget,
                       "Compaction and retention are off: the table has large-object columns (lob_columns)");
      warned_lob_ = true;
    }
    idle_until_ = std::chrono::steady_clock::time_point::max();
    return false;
  }
  if (settings.retention) {
    auto dropped = drop_expired_partition(client, *settings.retention);
    if (!dropped && dropped.error().is<err::LockWait>()) {
      pelk::log::write(Level::Warn, kTarget, "Retention is tried again later: " + error_report(dropped.error()));
      return false;
    }
    if (!dropped) return fail(dropped);
    if (*dropped) {
      metrics::registry().dropped();
      count_partitions(client);
      return true;
    }
  }
  return merge_next(client, settings);
}

std::expected<bool, TarvoError> Maintenance::merge_next(LudraClient& client, const UploadSettings& settings) {
  // A merge copies the described columns: while the archive has others, it
  // waits (the upload pass adds new columns or names the differences).
  auto matches = archive_matches(client, settings.pelk.table.fields, settings.pelk.output.lob_columns);
  if (!matches) return fail(matches);
  if (!*matches) return false;
  const std::set<std::string> skip = waiting();
  auto late = next_late(client, skip);
  if (!late) return fail(late);
  if (*late) {
    if (stop_requested()) return false;
    return merge_step(client, settings, **late);
  }
  if (settings.compact_period > 0) {
    auto period = next_period(client, Schedule::of(settings, spaced_), skip);
    if (!period) return fail(period);
    if (*period) {
      if (stop_requested()) return false;
      return merge_step(client, settings, **period);
    }
  }
  return false;
}

Background::Background(const UploadSettings& settings, std::chrono::seconds search_interval, int swap_fd)
    : settings_(settings), maintenance_(search_interval, true, swap_fd),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

Background::~Background() = default;  // the jthread asks the thread to stop and joins it

void Background::run(const std::stop_token& stop) {
  std::optional<LudraClient> client;
  const auto ended = [&stop] { return stop.stop_requested() || stop_requested(); };
  std::uint64_t late_seen = ledger::late_marked();
  while (!ended()) {
    if (const std::uint64_t late = ledger::late_marked(); late != late_seen) {
      late_seen = late;
      maintenance_.search_now();
    }
    if (!schema_ready_.load(std::memory_order_acquire) || !maintenance_.due()) {
      // Wakes every second to look for a stop, the schema and late chunks.
      (void)sleep_unless_stopped(stop, std::chrono::seconds(1));
      continue;
    }
    if (!client || !client->usable()) {
      auto connected = connect_for_steps(settings_.ludra_connection);
      if (!connected) {
        if (!ended()) {
          pelk::log::write(Level::Warn, kTarget,
                           "Compaction and retention wait for the next search: " + error_report(connected.error()));
        }
        maintenance_.idle();
        continue;
      }
      client.emplace(std::move(*connected));
    }
    auto worked = maintenance_.step(*client, settings_);
    if (!worked && !ended()) {
      pelk::log::write(Level::Warn, kTarget,
                       "Compaction and retention wait for the next search: " + error_report(worked.error()));
    }
    // Between searches the thread holds no connection.
    if (!worked || !*worked) client.reset();
  }
}

std::expected<void, TarvoError> run_once(const UploadSettings& settings) {
  auto client = connect_for_steps(settings.ludra_connection);
  if (!client) return fail(client);
  if (auto r = create_schema(*client, settings.pelk.table.fields, settings.pelk.output.lob_columns); !r) return r;
  ledger::drop_abandoned(*client);
  drop_abandoned_merges(*client);
  Maintenance maintenance(std::chrono::seconds(0), false);
  while (!stop_requested()) {
    auto worked = maintenance.step(*client, settings);
    if (!worked) {
      if (diagnose(worked.error()).fault == Fault::kStopped && stop_requested()) break;
      return fail(worked);
    }
    if (!*worked) break;
  }
  if (const std::size_t left = maintenance.periods_left(); left != 0 && !stop_requested()) {
    const std::string periods = left == 1 ? "1 period stays as it was" : fmt::format("{} periods stay as they were", left);
    return std::unexpected(TarvoError(err::Unmergeable{.detail = periods + " (the warnings above say why)"}));
  }
  return {};
}

}  // namespace tarvo::compact
