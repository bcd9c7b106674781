// An upload's plan: the checks of a validated file (its instance id, its
// rows against what was validated, the file unchanged since it was read) and
// what a failure before the chunk is recorded as.
#include "upload/upload.h"
#include "upload/upload_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "server/data_directory.h"
#include "server/fault.h"
#include "server/ledger.h"
#include "server/transaction.h"
#include "server/log_ahead.h"
#include "base/beside.h"
#include "base/test_hold.h"
#include "base/notify.h"
#include "base/stop.h"
#include "base/metrics.h"
#include "pelk/loader.h"
#include "pelk/log.h"
#include "server/schema.h"
#include "server/statistics.h"

namespace tarvo {
namespace {

// The loader's CSV dialect as configured (the default settings when none are).
pelk::csv::Dialect loader_dialect_of(const pelk::Config& config) {
  const pelk::CsvDataSource* configured = pelk::loader_csv_settings(config);
  return pelk::csv::loader_dialect(configured != nullptr ? *configured : pelk::CsvDataSource{});
}

std::string describe_time(const std::optional<std::int64_t>& micros) {
  if (!micros) return "none";
  auto t = timestamp_from_pg_micros(*micros);
  return t ? render_timestamp(*t) : t.error();
}

std::string describe_change(const pelk::FileIdentity& then, const pelk::FileIdentity& now) {
  if (!now.same_file(then)) return "it is another file now";
  return fmt::format("size {} -> {}, modified {}.{:09} -> {}.{:09}", then.size, now.size, then.mtime_seconds,
                     then.mtime_nanos, now.mtime_seconds, now.mtime_nanos);
}

}  // namespace

std::optional<TimeRange> validated_range(const pelk::csv::FileSummary& summary, std::string_view instance_id) {
  if (!summary.one_instance || summary.instance != instance_id) return std::nullopt;
  if (!summary.earliest || !summary.latest) return std::nullopt;
  auto earliest = timestamp_from_pg_micros(*summary.earliest);
  auto latest = timestamp_from_pg_micros(*summary.latest);
  if (!earliest || !latest) return std::nullopt;
  return TimeRange{.earliest = *earliest, .latest = *latest};
}

std::expected<void, TarvoError> same_rows(const pelk::csv::FileSummary& validated,
                                          const pelk::csv::FileSummary& loaded, std::string_view instance_id) {
  if (!loaded.one_instance || loaded.instance != instance_id) {
    return std::unexpected(TarvoError(err::LoadedOtherRows{fmt::format(
        "the validation read one instance_id, {}, the loader {}", pelk::debug_quote(instance_id),
        loaded.one_instance && loaded.instance ? "another: " + pelk::debug_quote(*loaded.instance) : "several")}));
  }
  if (loaded.earliest != validated.earliest || loaded.latest != validated.latest) {
    return std::unexpected(TarvoError(err::LoadedOtherRows{
        fmt::format("the validation read metric_dt from {} to {}, the loader from {} to {}",
                    describe_time(validated.earliest), describe_time(validated.latest),
                    describe_time(loaded.earliest), describe_time(loaded.latest))}));
  }
  return {};
}

std::expected<std::string, TarvoError> read_instance_id(const pelk::InputFile& file,
                                                        std::span<const pelk::FieldDescription> fields,
                                                        const pelk::Config& config) {
  const std::optional<std::size_t> column = column_index(fields, "instance_id");
  auto reader = pelk::csv::Reader::over(file, loader_dialect_of(config));
  pelk::csv::CsvRecord record;
  auto read = reader.read(record);
  if (!read) return std::unexpected(TarvoError(err::UnreadableCsv{pelk::box(std::move(read.error()))}));
  if (!*read) return std::unexpected(TarvoError(err::EmptyCsv{}));
  if (!column || *column >= record.size()) return std::unexpected(TarvoError(err::MissingInstanceId{}));
  return std::string(record.field(*column));
}

std::expected<void, TarvoError> unchanged_since_read(const pelk::InputFile& file, std::uint64_t bytes_read) {
  auto now = file.now();
  if (!now) return std::unexpected(TarvoError(err::FileChanged{.detail = "cannot examine it: " + now.error().message()}));
  if (*now != file.opened()) {
    return std::unexpected(TarvoError(err::FileChanged{.detail = describe_change(file.opened(), *now)}));
  }
  if (bytes_read != now->size) {
    return std::unexpected(TarvoError(
        err::FileChanged{.detail = fmt::format("{} bytes read of {} when it was opened", bytes_read, now->size)}));
  }
  return {};
}

TarvoError unless_changed(const pelk::InputFile& file, std::uint64_t bytes_read, TarvoError error) {
  if (error.is<err::FileChanged>()) return error;
  auto same = unchanged_since_read(file, bytes_read);
  if (same) return error;
  return TarvoError(err::FileChanged{.detail = same.error().get_if<err::FileChanged>()->detail,
                                     .source = pelk::box(std::move(error))});
}

// A failed upload's ledger status: failed when the fault is the file's own,
// deferred when the file stays for a later pass.
ledger::Status ledger_status(const TarvoError& error) {
  return diagnose(error).fault == Fault::kFile ? ledger::Status::kFailed : ledger::Status::kDeferred;
}

// An upload that fails before its load, for a file validated in its load:
// true when the validation it stands in for finds the file invalid (the
// failure noted in `in_load`), which is then what the file is reported for.
bool validated_first_as_invalid(InLoadValidation* in_load) {
  if (in_load == nullptr || !in_load->validate_first) return false;
  auto valid = in_load->validate_first();
  if (valid) return false;
  in_load->failed = std::move(valid.error());
  return true;
}

std::expected<std::string, TarvoError> check_instance(const pelk::InputFile& file,
                                                      const pelk::csv::FileSummary& summary,
                                                      std::span<const pelk::FieldDescription> fields,
                                                      const UploadSettings& settings,
                                                      std::optional<std::string>& shown_instance) {
  auto instance_id = read_instance_id(file, fields, settings.pelk);
  if (!instance_id) return instance_id;
  if (instance_id->size() > kMaxInstanceIdBytes) {
    shown_instance = pelk::shown_value(*instance_id);
    return std::unexpected(TarvoError(err::InstanceIdTooLong{.bytes = instance_id->size()}));
  }
  shown_instance = *instance_id;
  if (settings.instances && !settings.instances->contains(*instance_id)) {
    return std::unexpected(
        TarvoError(err::ForeignInstance{.instance = *instance_id, .range = settings.instances->describe()}));
  }
  // A chunk's bound names one instance.
  if (!summary.one_instance) return std::unexpected(TarvoError(err::ManyInstances{.first = *instance_id}));
  return instance_id;
}

std::expected<PlannedFile, TarvoError> plan_upload(const pelk::InputFile& file, const pelk::csv::FileSummary& summary,
                                                   std::span<const pelk::FieldDescription> fields,
                                                   LudraClient& client, const UploadSettings& settings,
                                                   unsigned attempt, InLoadValidation* in_load,
                                                   const std::function<bool()>& decided_first) {
  PlannedFile plan{.file = &file, .summary = &summary,
                   .facts = ledger::FileFacts::of(file.path().filename().string(), summary), .in_load = in_load};
  plan.facts.attempt = attempt;
  // Failures before the chunk exists leave nothing to drop: a ledger row only.
  const auto unstarted = [&](TarvoError error) {
    if (decided_first && decided_first()) return std::unexpected(std::move(error));
    if (validated_first_as_invalid(in_load)) return std::unexpected(std::move(error));
    error = unless_changed(file, summary.bytes, std::move(error));
    ledger::record(client, plan.facts, ledger_status(error), "", error_report(error));
    return std::unexpected(std::move(error));
  };
  auto instance_id = check_instance(file, summary, fields, settings, plan.facts.instance_id);
  if (!instance_id) return unstarted(std::move(instance_id.error()));
  // An instance id the attach statement cannot carry fails before the chunk.
  if (auto quoted_id = client.escape_literal(*instance_id); !quoted_id) return unstarted(std::move(quoted_id.error()));
  // With the bound known before the load, the chunk carries it as a
  // constraint, and ATTACH PARTITION need not scan the rows for it.
  plan.range = validated_range(summary, *instance_id);
  plan.instance_id = std::move(*instance_id);
  return plan;
}

std::string validation_failure_text(const pelk::csv::ValidateError& error) {
  const bool unreadable = std::holds_alternative<pelk::IoError>(error);
  return (unreadable ? "Failed to read csv: " : "Failed csv validation: ") +
         std::visit([](const auto& e) { return e.message(); }, error);
}

void warn_dialect_differences(const pelk::Config& config) {
  const pelk::CsvDataSource* settings = pelk::loader_csv_settings(config);
  if (settings == nullptr) return;
  const pelk::csv::Dialect loader = pelk::csv::loader_dialect(*settings);
  pelk::csv::Dialect compared = loader;
  // An escape or comment byte that is a control character text files do not
  // hold (the sample configuration's "\x1f" and "\x1e": the loader cannot go
  // without them) is named at INFO, not warned about.
  const auto unheld = [](const std::optional<char>& c) {
    return c && static_cast<unsigned char>(*c) < 0x20 && *c != '\t' && *c != '\n' && *c != '\r';
  };
  const pelk::csv::Dialect validation = pelk::csv::validation_dialect();
  if (unheld(loader.escape) && !validation.escape) compared.escape = validation.escape;
  if (unheld(loader.comment) && !validation.comment) compared.comment = validation.comment;
  if (compared != loader) {
    for (const std::string& difference : pelk::csv::dialect_differences(loader, "loader", compared, "validation")) {
      log_line(pelk::log::Level::Info, "The loader's CSV dialect has a control byte the files must not hold: " +
                                           difference);
    }
  }
  for (const std::string& difference :
       pelk::csv::dialect_differences(compared, "loader", validation, "validation")) {
    log_line(pelk::log::Level::Warn, "The loader's and the validation's CSV dialects differ: " + difference);
  }
}

}  // namespace tarvo
