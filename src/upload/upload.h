#pragma once
// The upload of one validated CSV file: create its chunk table (with its
// `started` ledger row), let the Pelk direct loader write the chunk's
// relation files from the open file, have the server take them in, and attach
// the chunk to `metric_archive` in the same transaction that marks the ledger
// row attached. A failed upload drops its chunk. pass_uploads.h decides what
// happens to the file itself.
//
// The settings are never changed: every upload points a configuration of its
// own (a copy of `settings.pelk`) at its chunk's table, relation files and
// large objects, so that lanes on several threads share the settings.
//
// Statements of one successful file, in order: [the latest row against the
// server's clock, when the validation's summary gives the range], BEGIN,
// nextval (which also sets the DDL's lock timeout), CREATE TABLE of the chunk
// (with the constraint of its bound when the summary gives it), the chunk's
// relation files (table and TOAST relation at once), the ledger's started
// rows, COMMIT; [with lob_columns: CREATE TABLE of the chunk's large-object
// relation, its file path, the first free large-object OID], (load, its pages
// WAL-logged ahead), the server's block counts, BEGIN,
// ludra_attach_pelk_data, [the time range, only when the summary does not
// give it], the instance's lock, the digests held meanwhile, [SAVEPOINT, when
// late files are merged], ALTER TABLE ... ATTACH PARTITION, the ledger rows
// attached, COMMIT.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "server/chunk.h"
#include "server/ledger.h"
#include "server/ludra_client.h"
#include "pelk/config.h"
#include "pelk/csv.h"
#include "pelk/input_file.h"
#include "pelk/types.h"
#include "server/schema.h"
#include "base/settings.h"

namespace tarvo {

// Where the time of one file went, step by step.
struct UploadTimes {
  using Duration = std::chrono::steady_clock::duration;
  Duration validation{};       // the validation pass (with the digest)
  Duration chunk{};            // instance id, chunk table and ledger row, relation files
  Duration load{};             // the loader, without its final fsync
  Duration flush{};            // the loader's fsync of the written files
  Duration time_range{};       // the time-range query (only when the summary gave none)
  Duration attach_function{};  // ludra_attach_pelk_data
  Duration attach{};           // ATTACH PARTITION with its ledger transaction
  Duration move{};             // the file into its directory
  std::uint64_t rows = 0;      // records the loader read
  std::uint64_t bytes = 0;     // CSV bytes the validation read
  std::uint64_t logged_ahead = 0;  // pages WAL-logged while the loader wrote them
};
// "Upload times of "NAME": validation 0.700 s, chunk ..., move 0.001 s;
// total 3.210 s, 4000000 rows, 1246105 rows/s; 40960 pages WAL-logged during
// the load" (rows per second of the total).
[[nodiscard]] std::string timing_line(std::string_view file_name, const UploadTimes& times);

// Adds the steps' times to the daemon's metrics (metrics.h).
void count_step_times(const UploadTimes& times);

// What the attach transaction does besides ATTACH PARTITION: mark the ledger
// rows `ledger_ids` (the chunk's files) attached, and run `before_commit`
// last (an error from it rolls the transaction back).
// `late_on_overlap`: when ATTACH fails because the rows overlap partitions
// of the instance, rows that all lie within one partition of Tarvo's are
// inserted into it (`columns` named; none: never) and the chunk is dropped, in the same
// transaction; otherwise the rows of one file are marked `late` (ledger.h)
// and the chunk, loaded and WAL-logged, is left to compaction, which merges
// it with them, and a group of files fails with the ATTACH's error (its
// files are then uploaded one by one).
// Under the instance's lock (ledger::lock_instance), before the ATTACH, the
// files' `digests` are looked up: content attached meanwhile fails the
// attach with ChangedMeanwhile (the chunk that holds it), as does the
// ledger's unique index should it refuse the rows.
struct AttachLedger {
  std::vector<std::int64_t> ledger_ids;
  std::vector<std::string> digests;
  std::function<std::expected<void, TarvoError>()> before_commit;
  bool late_on_overlap = false;
  std::span<const pelk::FieldDescription> columns;
};

// What attach_chunk takes besides the chunk: its large-object relation, the
// ledger rows to attach it with, its time range when known before (the
// chunk's rows are read for it otherwise), and where its steps' times go.
struct AttachOptions {
  std::optional<LobAttach> lob;
  const AttachLedger* ledger = nullptr;
  std::optional<TimeRange> range;
  UploadTimes* times = nullptr;
};

// Calls ludra_attach_pelk_data (the chunk's first reader, so that the pages
// go to the WAL once), reads the time range from the chunk unless
// `options.range` is given, and attaches the chunk for (instance id,
// earliest) .. (instance id, upper_bound_after(latest)), in one transaction
// with the ledger row when `options.ledger` is given. Names and literals are
// quoted by libpq; an instance id that cannot be sent fails with
// UnsendableValue. Fills the steps of `options.times` it takes, when given.
[[nodiscard]] std::expected<void, TarvoError> attach_chunk(LudraClient& client, std::string_view chunk,
                                                           std::string_view instance_id,
                                                           const AttachOptions& options = {});

// The text of the `instance_id` column of the first data record, read from the
// open file with the loader's CSV settings (what the loader stores).
// UnreadableCsv, EmptyCsv, MissingInstanceId (also when the table description
// has no `instance_id`).
[[nodiscard]] std::expected<std::string, TarvoError> read_instance_id(const pelk::InputFile& file,
                                                                      std::span<const pelk::FieldDescription> fields,
                                                                      const pelk::Config& config);

// Success when the open file is still what the validation read: size and
// modification time as when it was opened, and `bytes_read` equal to that
// size. FileChanged otherwise.
[[nodiscard]] std::expected<void, TarvoError> unchanged_since_read(const pelk::InputFile& file,
                                                                   std::uint64_t bytes_read);

// `error`, or FileChanged with `error` as its cause when the open file is no
// longer what the validation read: a failure of a file that changed
// meanwhile is put down to the change.
[[nodiscard]] TarvoError unless_changed(const pelk::InputFile& file, std::uint64_t bytes_read, TarvoError error);

// The time range of the file's rows from the validation's summary, when every
// record holds `instance_id` there; nullopt otherwise, or when the summary has
// no time range the server can hold.
[[nodiscard]] std::optional<TimeRange> validated_range(const pelk::csv::FileSummary& summary,
                                                       std::string_view instance_id);

// Success when the loader's own facts of the rows it parsed (`loaded`: its
// reading of the records, the same field parser) are the validation's
// (`validated`): one instance, `instance_id`, and the same earliest and
// latest time. LoadedOtherRows otherwise. The chunk's constraint was made
// from the validation's facts, and the server never checks it against rows
// written into the files.
[[nodiscard]] std::expected<void, TarvoError> same_rows(const pelk::csv::FileSummary& validated,
                                                        const pelk::csv::FileSummary& loaded,
                                                        std::string_view instance_id);

// An upload whose validation happens in its load: the loader's workers run
// the validation's checks on the records they parse (pelk::LoadStats::validate)
// and the file's summary comes from csv::scan. What the caller learns of the
// validation:
struct InLoadValidation {
  // Runs the validation pass the load stands in for; called when the upload
  // fails before its load, so that an invalid file is reported as such first
  // (the pass logs what it finds).
  std::function<std::expected<void, pelk::csv::ValidateError>()> validate_first;
  // Out: the file failed its validation, in the load or in validate_first;
  // the problems were logged. `recorded`: the failure ended the upload's
  // ledger row (a chunk had been drawn, and was dropped).
  std::optional<pelk::csv::ValidateError> failed;
  bool recorded = false;
  // Out: the problems the load found, for the caller to log with the failure
  // (the validation pass logs its own).
  pelk::csv::FileProblems problems;
  // Out: the loader's reader read the records otherwise than the validation
  // reader would have (its escape or comment byte took effect), so the load
  // cannot stand in for the validation: the chunk was dropped.
  bool read_otherwise = false;
};

// "Failed csv validation: " or "Failed to read csv: " with the failure's
// message, as logged and recorded for a file that fails its validation.
[[nodiscard]] std::string validation_failure_text(const pelk::csv::ValidateError& error);

// An open file whose checks before a chunk have passed: what upload_planned
// needs. `file`, `summary` and `in_load` outlive it.
struct PlannedFile {
  const pelk::InputFile* file = nullptr;
  const pelk::csv::FileSummary* summary = nullptr;  // its validation's, or its look's (in_load)
  ledger::FileFacts facts;
  std::string instance_id;
  std::optional<TimeRange> range;           // validated_range: known before the load
  InLoadValidation* in_load = nullptr;      // validated in its load
};

// The checks of plan_upload that need no server, for a validated file:
// its instance id (read_instance_id; InstanceIdTooLong, ForeignInstance
// outside `settings.instances`), one instance in every record
// (ManyInstances). Returns the instance id; `shown_instance` gets it as the
// ledger records it (cut short when too long) once it has been read.
[[nodiscard]] std::expected<std::string, TarvoError> check_instance(const pelk::InputFile& file,
                                                                    const pelk::csv::FileSummary& summary,
                                                                    std::span<const pelk::FieldDescription> fields,
                                                                    const UploadSettings& settings,
                                                                    std::optional<std::string>& shown_instance);

// The checks of an open, validated `file` (its validation gave `summary`)
// before any chunk is drawn: check_instance, and an instance id the server
// can be sent. A failure is
// recorded in the ledger (failed, or deferred when not the file's own) and
// returned. `attempt`: the ledger's attempt count of this upload. With
// `in_load`, the file is validated in its load (see InLoadValidation). When
// a check fails, `decided_first` (when given) is asked first: true means the
// caller has decided the file's outcome otherwise (its content is attached
// already), and no ledger row is written.
[[nodiscard]] std::expected<PlannedFile, TarvoError> plan_upload(
    const pelk::InputFile& file, const pelk::csv::FileSummary& summary,
    std::span<const pelk::FieldDescription> fields, LudraClient& client, const UploadSettings& settings,
    unsigned attempt = 1, InLoadValidation* in_load = nullptr, const std::function<bool()>& decided_first = nullptr);

// From the chunk table to the attached partition, for one planned file or
// for an upload group: several planned files of one instance, each with its
// range, in time order, whose ranges do not overlap. The files are loaded as
// one input into one chunk; every file has its own ledger row, all started
// with the chunk and all marked attached with its ATTACH PARTITION (ledger.h).
// Rows too far in the future fail it before the chunk (RowsInFuture).
// When every file has its range the chunk is created with its bound's
// constraint, the loaded rows are checked with same_rows, and the server is
// not asked for the range; the loader must read every file as its
// validation did (records, and for a group each file's bytes and digest). A
// failure after the chunk was created drops the chunk and ends every file's
// ledger row (failed, or deferred when the failure is not the file's own,
// fault.h) while the connection is usable; after a lost connection the chunk
// is left to drop_abandoned of a later pass (ledger.h). Once attached, the
// chunk's ANALYZE is left running on the connection in the background
// (LudraClient::execute_in_background): the next statement of the pass waits
// for it. Returns the chunk's name. Fills the steps of `times` it takes, when
// given.
[[nodiscard]] std::expected<std::string, TarvoError> upload_planned(std::span<const PlannedFile> files,
                                                                    std::span<const pelk::FieldDescription> fields,
                                                                    LudraClient& client, const UploadSettings& settings,
                                                                    UploadTimes* times = nullptr);

// plan_upload and upload_planned of one file.
[[nodiscard]] std::expected<std::string, TarvoError> upload_file(const pelk::InputFile& file,
                                                                 const pelk::csv::FileSummary& summary,
                                                                 std::span<const pelk::FieldDescription> fields,
                                                                 LudraClient& client, const UploadSettings& settings,
                                                                 UploadTimes* times = nullptr, unsigned attempt = 1);

// Runs ANALYZE for every partition of `metric_archive` that has never been
// analysed (pg_class.reltuples below 0) and is not waiting for the
// Analyzer (server/statistics.h): an upload whose ANALYZE was cut short (a
// stop, a crash, a lost connection) left it without the statistics the
// planner needs. Logs one INFO line per chunk; a
// failure is logged as an ERROR and ends the search (the next pass looks
// again).
void analyze_unanalyzed_chunks(LudraClient& client);

// Logs at WARN, once per difference, where the loader's CSV dialect and the
// validation's differ in a way that can change what a record holds.
void warn_dialect_differences(const pelk::Config& config);

}  // namespace tarvo
