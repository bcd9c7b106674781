// The upload of one group on a lane, the lanes themselves, and the uploads
// again without the files held or found invalid.
#include "upload/handled.h"
#include "upload/pass_uploads.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/notify.h"
#include "base/stop.h"
#include "server/fault.h"

namespace tarvo {

using pelk::log::Level;

bool PassUploads::lanes_fit(const std::vector<std::vector<Handled*>>& groups) const {
  if (settings_.upload_connections < 2 || settings_.group_rows == 0 || groups.size() < kFewestGroupsForLanes) {
    return false;
  }
  // Large objects take their identifiers above the highest one the server
  // holds: two uploads at once would draw the same.
  if (!settings_.pelk.output.lob_columns.empty()) return false;
  // Only groups of small files: each upload is short, so the main thread is
  // never away from its other duties for long.
  return std::ranges::all_of(groups, [this](const std::vector<Handled*>& group) {
    std::uint64_t rows = 0;
    for (const Handled* h : group) rows += h->summary.records;
    return rows <= settings_.group_rows;
  });
}

namespace {

// The groups of one instance go to one lane, in their order; a new instance
// to the lane with the fewest rows so far. Indexes into `groups`, per lane.
std::vector<std::vector<std::size_t>> share_among_lanes(const std::vector<std::vector<Handled*>>& groups,
                                                        std::size_t lanes) {
  std::vector<std::vector<std::size_t>> work(lanes);
  std::vector<std::uint64_t> rows(lanes, 0);
  std::map<std::string, std::size_t> lane_of;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto least = static_cast<std::size_t>(std::ranges::min_element(rows) - rows.begin());
    const std::size_t at = lane_of.try_emplace(groups[i].front()->plan->instance_id, least).first->second;
    work[at].push_back(i);
    for (const Handled* h : groups[i]) rows[at] += h->summary.records;
  }
  return work;
}

}  // namespace

std::vector<PassUploads::Lane> PassUploads::lanes_for(const std::vector<std::vector<Handled*>>& groups) {
  std::vector<Lane> lanes{Lane{client_, settings_}};
  if (!lanes_fit(groups)) return lanes;
  // Connections beyond the pass's own, opened once per pass; fewer when the
  // server refuses more.
  while (!lanes_refused_ && extra_lanes_.size() + 1 < settings_.upload_connections) {
    auto client = LudraClient::connect(settings_.ludra_connection);
    if (!client) {
      log_line(Level::Debug, "Uploads go on fewer connections: " + error_report(client.error()));
      lanes_refused_ = true;  // not asked again in this pass
      break;
    }
    extra_lanes_.push_back(std::make_unique<LudraClient>(std::move(*client)));
  }
  for (auto& extra : extra_lanes_) lanes.push_back(Lane{*extra, settings_});
  return lanes;
}

void PassUploads::upload_on_lanes(const std::vector<std::vector<Handled*>>& groups,
                                  const std::function<void(const std::vector<Handled*>&)>& finish_group) {
  std::vector<Lane> lanes = lanes_for(groups);
  const std::vector<std::vector<std::size_t>> work = share_among_lanes(groups, lanes.size());
  const bool one_lane = lanes.size() == 1;
  std::vector<char> uploaded(groups.size(), 0);
  std::atomic<bool> halt = false;  // an outage: no lane takes another group
  const auto run = [&](std::size_t lane) {
    for (const std::size_t i : work[lane]) {
      // A stop or an outage leaves the remaining files where they are.
      if (halt || stop_requested()) return;
      upload(groups[i], lanes[lane]);
      uploaded[i] = 1;
      if (std::ranges::any_of(groups[i], [](const Handled* h) { return h->outcome.ends_pass.has_value(); })) {
        halt = true;
      }
      if (one_lane) finish_group(groups[i]);  // this thread's: moved at once
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t lane = 1; lane < lanes.size(); ++lane) threads.emplace_back(run, lane);
    run(0);
  }
  if (one_lane) return;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (uploaded[i]) finish_group(groups[i]);
  }
}

namespace {

// The plans of `group`'s files, each file named in an INFO line.
std::vector<PlannedFile> plans_of(const std::vector<Handled*>& group) {
  std::vector<PlannedFile> plans;
  for (Handled* h : group) {
    log_line(Level::Info, "Processing file " + tarvo::quoted(h->file->path().string()));
    plans.push_back(*h->plan);
  }
  if (group.size() > 1) {
    log_line(Level::Debug, fmt::format("{} files of instance {} share one chunk", group.size(),
                                       pelk::debug_quote(plans.front().instance_id)));
  }
  return plans;
}

}  // namespace

void PassUploads::upload(std::vector<Handled*> group, Lane& lane) {
  take_attached_in_pass(group, lane.client);
  if (group.empty()) return;
  const std::vector<PlannedFile> plans = plans_of(group);
  const notify::FileInHand in_hand(dir_.path_of(group.front()->name));
  // The group's steps are the first file's.
  auto uploaded = upload_planned(plans, fields_, lane.client, lane.settings, &group.front()->times);
  if (uploaded) {
    for (Handled* h : group) {
      h->outcome = {Destination::kSwap, h->file->opened(), std::nullopt, metrics::Outcome::kAttached};
      h->times.rows = h->summary.records;
      const std::scoped_lock lock(attached_mutex_);
      attached_.emplace(h->summary.digest, *uploaded);
    }
    return;
  }
  after_failed_upload(group, std::move(uploaded.error()), lane);
}

void PassUploads::take_attached_in_pass(std::vector<Handled*>& group, LudraClient& client) {
  std::erase_if(group, [this, &client](Handled* h) {
    std::string holder;
    {
      const std::scoped_lock lock(attached_mutex_);
      const auto at = attached_.find(h->summary.digest);
      if (at == attached_.end()) return false;
      holder = at->second;
    }
    h->outcome = duplicate(*h, h->plan->facts, holder, client);
    h->plan.reset();
    return true;
  });
}

void PassUploads::after_failed_upload(const std::vector<Handled*>& group, TarvoError error, Lane& lane) {
  if (error.is<err::ChangedMeanwhile>() && upload_without_held(group, lane)) return;
  const Fault fault = diagnose(error).fault;
  if (std::ranges::any_of(group, [](const Handled* h) {
        return h->in_load.failed || h->in_load.read_otherwise;
      })) {
    upload_without_invalid(group, error, lane);
    return;
  }
  if (fault == Fault::kFile && group.size() > 1) {
    // Files arriving out of time order make groups that reach across the
    // instance's partitions: no fault of theirs when late files are taken in.
    const bool across = !lane.settings.refuse_late_files &&
                        has_sqlstate(error, sqlstate::kInvalidObjectDefinition);
    log_line(across ? Level::Info : Level::Warn,
             fmt::format("The upload of {} files of instance {} as one chunk failed, each is uploaded on its own: {}",
                         group.size(), pelk::debug_quote(group.front()->plan->instance_id), error_report(error)));
    for (Handled* h : group) upload({h}, lane);
    return;
  }
  if (fault == Fault::kFile) {
    log_line(Level::Error, "Failed csv upload: " + error_report(error));
    group.front()->outcome = {Destination::kError, group.front()->file->opened()};
    return;
  }
  // Not the files' own fault: they all stay; the first carries the error.
  group.front()->outcome = stays(group.front()->file->path(), *group.front()->file, std::move(error));
  const Outcome& first = group.front()->outcome;
  for (Handled* h : std::span(group).subspan(1)) {
    h->outcome = {Destination::kStay, h->file->opened(), std::nullopt, first.tally, first.passing};
  }
}

bool PassUploads::upload_without_held(std::span<Handled* const> group, Lane& lane) {
  std::vector<std::string> digests;
  for (const Handled* h : group) digests.push_back(h->summary.digest);
  auto holders = ledger::attached_chunks(lane.client, digests);
  if (!holders || holders->empty()) return false;
  std::vector<Handled*> rest;
  for (Handled* h : group) {
    const auto at = holders->find(h->summary.digest);
    if (at == holders->end()) {
      rest.push_back(h);
      continue;
    }
    h->outcome = duplicate(*h, h->plan->facts, at->second, lane.client);
    h->plan.reset();
    const std::scoped_lock lock(attached_mutex_);
    attached_.emplace(h->summary.digest, at->second);
  }
  if (!rest.empty()) upload(std::move(rest), lane);
  return true;
}

void PassUploads::upload_without_invalid(std::span<Handled* const> group, const TarvoError& error, Lane& lane) {
  LudraClient& client = lane.client;
  const UploadSettings& settings = lane.settings;
  std::vector<Handled*> rest;
  for (Handled* h : group) {
    InLoadValidation& v = h->in_load;
    if (v.failed) {
      // A group's ledger rows were deferred: the failure gets a row of its own.
      h->outcome = invalid(*h, *v.failed, client, v.recorded);
      h->plan.reset();
      continue;
    }
    if (v.read_otherwise) {
      // The load could not stand in for the validation: the file is
      // validated first.
      log_line(Level::Info, fmt::format("{} is validated apart from its load: {}",
                                        tarvo::quoted(h->file->path().string()), error_report(error)));
      h->plan.reset();
      validate_and_plan(*h, fields_, client, settings, false);
      if (!h->plan) continue;
    }
    v.recorded = false;
    rest.push_back(h);
  }
  if (!rest.empty()) upload(std::move(rest), lane);
}

}  // namespace tarvo
