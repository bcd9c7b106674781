#pragma once
// The steps of compaction and retention shared between their files:
// search.cc (what is due), swap.cc (a merge's start and swap), copy.cc (the
// merge's load), retention.cc, and compact.cc (the thread that runs them).
// Inside the compaction room only; the thread rules are compact.h's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/settings.h"
#include "compact/compact.h"
#include "server/ludra_client.h"

namespace tarvo::compact {

inline constexpr std::string_view kTarget = "tarvo";

// `minutes` in seconds, as a statement's parameter.
[[nodiscard]] std::string seconds_text(std::uint32_t minutes);

// The tables a merge replaces, each once, in order of their first file.
[[nodiscard]] std::vector<std::string> partitions_of(const Period& period);

// "the period from ... of instance ..." or "the late chunk ... of instance ...".
[[nodiscard]] std::string describe(const Period& period);

// Unmergeable with `detail`.
[[nodiscard]] std::unexpected<TarvoError> unmergeable(std::string detail);

// Where a merge's time went, step by step.
class Laps {
 public:
  void mark(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    text_ += fmt::format("{}{} {:.3f} s", text_.empty() ? "" : ", ", step,
                         std::chrono::duration<double>(now - std::exchange(last_, now)).count());
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

// Runs `lock` (LOCK TABLE statements) in the open transaction, each try in a
// savepoint of its own, with back-off between tries. LockWait when patience
// runs out; Cancelled on a stop.
[[nodiscard]] std::expected<void, TarvoError> lock_patiently(LudraClient& client, const std::string& lock,
                                                             std::string_view what);

// "a", "b" of the replaced tables, quoted.
[[nodiscard]] std::expected<std::vector<std::string>, TarvoError> quoted_names(
    LudraClient& client, const std::vector<std::string>& names);
// `items` with `separator` between them.
[[nodiscard]] std::string joined(const std::vector<std::string>& items, std::string_view separator);

// Inside the merge's transaction: the rows of the replaced tables `tables`
// (quoted; locked against writers, readers go on) copied into the merged
// table, whose pages the server is seen to hold, and WAL-logged. Returns the
// rows.
[[nodiscard]] std::expected<std::uint64_t, TarvoError> fill_merged(LudraClient& client,
                                                                   const UploadSettings& settings,
                                                                   const Period& period,
                                                                   const std::vector<std::string>& tables,
                                                                   const std::string& merged, Laps& laps);

}  // namespace tarvo::compact
