#pragma once
// The upload ledger: one row per handled file, kept in the archive's own
// database, so that what the archive holds and what the ledger says never
// part ways.
//
//   started   the chunk was drawn and created (same transaction as the row);
//             the upload is running, or its process died during it
//   attached  the chunk is a partition of the archive (same transaction as
//             its ATTACH PARTITION)
//   failed    the file failed; its chunk, if it had one, was dropped
//   deferred  the upload failed for a reason not the file's own (it changed
//             while it was uploaded, the disk was full, ...; fault.h); its
//             chunk was dropped and the file stays for a later pass
//   duplicate the file's content is already attached (`chunk` names where);
//             it was not loaded again
//   abandoned a started upload whose connection is gone (kill -9, power cut):
//             its chunk was dropped at the start of a later pass
//   late      the chunk is loaded and WAL-logged, but its rows overlap
//             partitions of its instance: compaction merges it with them
//             (compact.h) and the row becomes `attached` to the merged
//             partition, `loaded_into` naming the chunk
//   doubled   an earlier version attached this content a second time: the
//             archive holds these rows twice (set once, when the unique
//             index on the digest is built)
//   dropped   the content's chunk no longer exists (dropped by hand): the
//             content may be attached again
//
// Once merged, `chunk` names the partition that holds a file's rows now and
// `loaded_into` the chunk it was first loaded into.
//
// Several files of one instance may share one chunk (an upload group): each
// keeps its own row, all created in the chunk's transaction and all marked
// attached (or late) in its ATTACH transaction, so a crash leaves every file
// of the group either attached or abandoned with the chunk dropped. Every
// row of a chunk carries the chunk's bounds.
//
// A file whose digest has an `attached` or `late` row whose chunk still
// exists is never loaded again. The server holds that: a unique index on the
// digest among `attached` and `late` rows, and every step that changes an
// instance's partitions (an upload's ATTACH, a merge's swap) takes the
// instance's lock (lock_instance) and decides under it (held_under_lock). Which connection a started row belongs to is its backend pid
// (with the backend's start time), so a pass never drops the chunk of an
// upload that is still running elsewhere.
//
// Thread use: the pass's thread, on the pass's connection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "server/ludra_client.h"
#include "pelk/csv.h"

namespace tarvo::ledger {

inline constexpr std::string_view kTable = "tarvo_upload_ledger";

enum class Status { kStarted, kAttached, kFailed, kDeferred, kDuplicate, kAbandoned, kLate };
[[nodiscard]] std::string_view status_name(Status status);

// The statements that make sure the ledger exists, in order (run with the
// schema statements of every pass).
[[nodiscard]] std::span<const std::string_view> create_statements();
[[nodiscard]] std::expected<void, TarvoError> create(LudraClient& client);
// The statements that make sure the partition ledger of merges and retention
// exists and the upload ledger has its `loaded_into` column and the indexes
// compaction reads (run with the schema statements, after create_statements).
[[nodiscard]] std::span<const std::string_view> merge_statements();

// What is known of a file before its chunk is drawn. Texts are stored as
// UTF-8: bytes that are not become U+FFFD, NUL bytes become "\0".
struct FileFacts {
  std::string name;  // the bare file name
  std::optional<std::uint64_t> size;
  std::string digest;  // empty when the file could not be read
  std::optional<std::uint64_t> records;
  std::optional<std::string> instance_id;
  // Counted from 1: attempts of the same unchanged file after passing faults.
  unsigned attempt = 1;

  // The facts of the file named `name` as its validation summed them up.
  [[nodiscard]] static FileFacts of(std::string name, const pelk::csv::FileSummary& summary);
};

// The chunk holding the rows of an attached file with this digest, if that
// chunk still exists.
[[nodiscard]] std::expected<std::optional<std::string>, TarvoError> attached_chunk(LudraClient& client,
                                                                                 std::string_view digest);

// attached_chunk for many digests in one statement: the digests whose rows
// are attached, each with its chunk.
[[nodiscard]] std::expected<std::map<std::string, std::string>, TarvoError> attached_chunks(
    LudraClient& client, std::span<const std::string> digests);

// The statement that takes the transaction-level advisory lock of the
// instance whose id is `instance_literal` (quoted), for lock_patiently.
[[nodiscard]] std::string lock_instance_sql(std::string_view instance_literal);
// Takes the instance's lock in the open transaction (waits as long as the
// session's lock_timeout says).
[[nodiscard]] std::expected<void, TarvoError> lock_instance(LudraClient& client, std::string_view instance_id);

// Under the instance's lock: the chunk that holds the content of one of
// `digests` now ('' when none does). Rows of such content whose chunk no
// longer exists (dropped by hand) are ended as `dropped` on the way, so that
// the content can be attached again.
[[nodiscard]] std::expected<std::string, TarvoError> held_under_lock(LudraClient& client,
                                                                     std::span<const std::string> digests);

// Inserts the `started` rows of the files of `chunk` (in one statement per
// thousand files); returns their ids in the order of `files`. Meant to run
// in the transaction that creates the chunk.
// `relation_files`: the chunk's relation file paths (table, TOAST), recorded
// before its load.
[[nodiscard]] std::expected<std::vector<std::int64_t>, TarvoError> start(
    LudraClient& client, std::span<const FileFacts> files, std::string_view chunk,
    std::span<const std::string> relation_files = {});

// Marks the started rows `ids` (the files of one chunk) attached with the
// partition's bounds (as rendered for ATTACH PARTITION). Meant to run in the
// ATTACH transaction.
[[nodiscard]] std::expected<void, TarvoError> attached(LudraClient& client, std::span<const std::int64_t> ids,
                                                       std::string_view lower_bound, std::string_view upper_bound);

// Marks the started rows of a late chunk attached in `partition`, a partition
// of the archive that took the chunk's rows by INSERT (their bounds as in
// `attached`; `loaded_into` names the chunk when the partition is a merged
// one). Meant to run in the insert's transaction, under the instance's lock.
[[nodiscard]] std::expected<void, TarvoError> inserted(LudraClient& client, std::span<const std::int64_t> ids,
                                                       std::string_view lower_bound, std::string_view upper_bound,
                                                       std::string_view partition, std::string_view chunk);

// Marks the started rows of a chunk late with its bounds. Meant to run in the
// transaction that gives up the chunk's ATTACH for the overlap.
[[nodiscard]] std::expected<void, TarvoError> late(LudraClient& client, std::span<const std::int64_t> ids,
                                                   std::string_view lower_bound, std::string_view upper_bound);
// How many rows this process has marked late so far (any thread may ask).
[[nodiscard]] std::uint64_t late_marked();

// A row for a file that gets no chunk of its own: failed before one was
// drawn, deferred, or a duplicate of `chunk`. A failure to write it is
// logged at ERROR; the file's handling goes on. Nothing is written (or
// logged) when the connection is gone: the pass reports that.
void record(LudraClient& client, const FileFacts& file, Status status, std::string_view chunk,
            std::string_view error);

// Drops the chunk table `table` (and its large-object relation, if any),
// unless it has become a partition. Meant to run in a transaction.
[[nodiscard]] std::expected<void, TarvoError> drop_unless_partition(LudraClient& client, std::string_view table);

// Drops `chunk` (and its large-object relation), unless it has become a
// partition, and ends its started rows `ids` with `status` and `error`, in
// one transaction.
[[nodiscard]] std::expected<void, TarvoError> discard_chunk(LudraClient& client, std::span<const std::int64_t> ids,
                                                            std::string_view chunk, Status status,
                                                            std::string_view error);

// Runs `sql` (the row or rows of the next thing to deal with, none when there
// is none) and hands each result found to `handle`, until none is left or
// `handle` returns false. A failed search is logged at ERROR naming `what`
// ("abandoned uploads"), unless the connection is gone: the caller finds that
// out itself.
void handle_each_found(LudraClient& client, std::string_view sql, std::string_view what,
                       const std::function<bool(const Rows& found)>& handle);

// handle_each_found for the sweeps of abandoned work, whose `sql` finds one
// row: the ledger row's id (bigint), then what the sweep needs: hands the id
// and the row to `drop`. A row without an id ends the sweep.
void sweep_abandoned(LudraClient& client, std::string_view sql, std::string_view what,
                     const std::function<bool(std::int64_t id, const Rows& found)>& drop);

// Drops the chunks of started uploads whose connection is gone and marks
// them abandoned, logging each at WARN. Failures are logged (unless the
// connection is gone: the pass finds that out itself); the rest waits for
// the next pass.
void drop_abandoned(LudraClient& client);

// For every `started` row whose connection is gone and whose chunk table
// does not exist (its creation was lost), removes the relation files the row
// names (every segment and fork) under `data_directory`, one INFO line each,
// and ends the row abandoned. The server never hands out a file number whose
// file exists, so those files can only be the lost chunk's. Failures are
// logged; the rest waits for the next pass.
void remove_lost_files(LudraClient& client, const std::filesystem::path& data_directory);

// Unix time (seconds) at which the newest attached row was attached, or
// nullopt when the ledger has none.
[[nodiscard]] std::expected<std::optional<std::int64_t>, TarvoError> last_attach_time(LudraClient& client);

// `text` as valid UTF-8 without NUL bytes (see FileFacts).
[[nodiscard]] std::string storable_text(std::string_view text);

}  // namespace tarvo::ledger
