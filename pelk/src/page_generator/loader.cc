// The direct loader: reads the CSV input on the calling thread, spreads its
// records in chunks over the page workers and lets one writer per relation
// put the pages into segment files. A check (pelk::check) runs the same
// reading and parsing with workers that build nothing and no writers.
//
// Threads end in a fixed chain: dropping the last chunk sender ends the
// workers once the queue is drained; the workers' page senders going away
// ends the writers. Every early return relies on that chain, so the handles
// are declared after the threads that wait on them (and destroyed first).
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data_source/csv/digest.h"
#include "lob.h"
#include "page_generator/channel.h"
#include "page_generator/record_chunk.h"
#include "page_generator/thread.h"
#include "page_generator/worker.h"
#include "page_generator/writer.h"
#include "pelk/copy_binary.h"
#include "pelk/csv.h"
#include "pelk/loader.h"

namespace pelk {

struct PendingSyncFiles {
  PendingSyncFiles(std::vector<page_generator::WrittenFiles::File> f, std::filesystem::path d)
      : files(std::move(f)), directory(std::move(d)) {}
  std::vector<page_generator::WrittenFiles::File> files;
  std::filesystem::path directory;
};

PendingSync::PendingSync() = default;
PendingSync::PendingSync(std::unique_ptr<PendingSyncFiles> files) : files_(std::move(files)) {}
PendingSync::PendingSync(PendingSync&&) noexcept = default;
PendingSync& PendingSync::operator=(PendingSync&&) noexcept = default;
PendingSync::~PendingSync() = default;

std::expected<void, Error> PendingSync::sync() {
  if (files_ == nullptr) return {};
  const std::unique_ptr<PendingSyncFiles> files = std::move(files_);
  auto synced = page_generator::sync_files(files->files, files->directory);
  if (synced) return {};
  std::vector<GenericError> errors;
  errors.push_back(GenericError::rendered(std::move(synced.error())));
  return std::unexpected(top::DirectLoader{box(CombinedError(std::move(errors)))});
}

namespace {

using page_generator::BatchPool;
using page_generator::ChunkPtr;
using page_generator::Handover;
using page_generator::LoadRawTuple;
using page_generator::make_channel;
using page_generator::NamedThread;
using page_generator::PageReceiver;
using page_generator::PageSender;
using page_generator::PassChunkBuffer;
using page_generator::Sender;
using page_generator::SendFailure;
using page_generator::SpawnThread;
using page_generator::ValueIdCounter;
using page_generator::WorkerLinks;
using page_generator::WorkerSettings;
using page_generator::WriterSettings;
using page_generator::WrittenFiles;

constexpr std::size_t kMainPagesCapacity = 1000;
constexpr std::size_t kToastPagesCapacity = 1000;
constexpr std::size_t kLobPagesCapacity = 500;
// A writer sleeps until this many pages wait for it (or the workers are
// done): one wake-up per 256 KiB instead of one per page.
constexpr std::size_t kPagesPerWake = 32;

using WorkerThread = NamedThread<std::expected<void, page_generator::Error>>;
using WriterThread = NamedThread<std::expected<WrittenFiles, page_generator::Error>>;

std::expected<void, Error> check_settings(const Config& config) {
  const auto invalid = [](const char* key) {
    return std::unexpected(Error(top::InvalidSetting{.key = key, .reason = "must be at least 1"}));
  };
  if (config.general.threads == 0) return invalid("threads");
  if (config.general.chunk_size == 0) return invalid("chunk_size");
  if (config.output.segment_size == 0) return invalid("segment_size");
  return {};
}

WorkerSettings worker_settings(const Config& config, const csv::SummaryColumns& summarise, bool parse_only,
                               bool validate, bool binary) {
  // The pointers name the TOAST relation by its OID, which after a TRUNCATE
  // is no longer its file number.
  std::optional<std::uint32_t> toast_relid = config.output.toast_oid;
  if (toast_relid && config.output.toast_relid) toast_relid = config.output.toast_relid;
  WorkerSettings s{.columns = config.table.fields,
                   .toast_oid = toast_relid,
                   .toast_threshold = config.output.toast_min_chunk,
                   .lob_bytes_limit = config.output.lob_bytes_limit,
                   .summarise = summarise,
                   .parse_only = parse_only,
                   .validate = validate,
                   .binary = binary};
  s.lob_columns.reserve(s.columns.size());
  for (const FieldDescription& column : s.columns) {
    const auto& names = config.output.lob_columns;
    s.lob_columns.push_back(std::find(names.begin(), names.end(), column.name) != names.end());
  }
  return s;
}

Error spawn_failure(const IoError& cause) {
  const page_generator::Error e = SpawnThread{box(cause)};
  return top::CreatePage{box(e)};
}

// One relation's page channel: the sending end for the workers, the
// receiving end for its writer (dropped at once when it has none).
struct PageChannel {
  PageSender sender;
  PageReceiver receiver;
  explicit PageChannel(std::size_t capacity) {
    std::tie(sender, receiver) = make_channel<page::RawPage>(capacity, kPagesPerWake);
  }
};

class Load {
 public:
  Load(const Config& config, const CsvDataSource& csv_settings, DelayedMessages& messages, LoadStats& stats,
       const ProgressFn& progress)
      : Load(config, csv::loader_dialect(csv_settings), messages, stats, progress, false) {}

  // Reads with `dialect`; with `parse_only`, the workers check that the
  // records parse and nothing is written.
  Load(const Config& config, const csv::Dialect& dialect, DelayedMessages& messages, LoadStats& stats,
       const ProgressFn& progress, bool parse_only, bool binary = false)
      : config_(config), dialect_(reading_dialect(dialect, stats)), messages_(messages), stats_(stats),
        progress_(progress),
        settings_(worker_settings(config, stats.summarise, parse_only, stats.validate && !binary, binary)),
        pool_(config.general.chunk_size) {}

  // The input: standard input, a path, or open files read one after another.
  struct Input {
    const std::optional<std::filesystem::path>* path = nullptr;
    std::span<const InputFile* const> files;
    bool digests = false;  // sum up each file in stats_.inputs
    copy_binary::Reader* binary = nullptr;  // tuples of a binary COPY instead
  };

  std::expected<void, Error> run(const Input& input, const std::filesystem::path& output_dir) {
    const bool writes = !settings_.parse_only;
    if (writes) {
      auto oids = lob::build_free_oid_list(config_);
      if (!oids) return std::unexpected(top::CreateFreeLobOidsGenerator{box(std::move(oids.error()))});
      free_oids_ = std::move(*oids);
    }

    PageChannel main(kMainPagesCapacity), toast(kToastPagesCapacity), lobs(kLobPagesCapacity);
    if (!writes) main.receiver.reset();
    if (!writes || !config_.output.toast_oid) toast.receiver.reset();
    if (!writes || !config_.output.lob_oid) lobs.receiver.reset();
    auto [chunk_sender, chunk_receiver] = make_channel<Handover>(config_.general.threads);
    // One slot per worker, sized before any thread holds a pointer into it.
    const bool summarise = !settings_.validate && (settings_.summarise.instance || settings_.summarise.time);
    rows_.assign(summarise ? config_.general.threads : 0, csv::FileSummary{});
    checks_.assign(settings_.validate ? config_.general.threads : 0, {});

    for (std::size_t i = 1; i <= config_.general.threads; ++i) {
      WorkerLinks links{.chunks = chunk_receiver, .pool = &pool_, .value_ids = &value_ids_,
                        .free_oids = free_oids_.get(), .main_pages = main.sender, .toast_pages = toast.sender,
                        .lob_pages = lobs.sender, .messages = &messages_,
                        .rows = summarise ? &rows_[i - 1] : nullptr,
                        .checks = settings_.validate ? &checks_[i - 1] : nullptr,
                        .problem_seen = &problem_seen_};
      auto thread = WorkerThread::spawn("worker_" + std::to_string(i),
                                        [this, links = std::move(links)]() mutable {
                                          return run_worker(settings_, std::move(links));
                                        });
      if (!thread) return std::unexpected(spawn_failure(thread.error()));
      workers_.push_back(std::move(*thread));
    }
    chunk_receiver.reset();
    main.sender.reset();
    toast.sender.reset();
    lobs.sender.reset();

    WrittenBlocks* written = stats_.written;
    const struct {
      std::uint32_t oid;
      std::optional<std::uint32_t> wanted;
      PageChannel* channel;
      std::atomic<std::uint64_t>* written;
    } relations[] = {{config_.output.oid, config_.output.oid, &main, written ? &written->table : nullptr},
                     {config_.output.toast_oid.value_or(0), config_.output.toast_oid, &toast,
                      written ? &written->toast : nullptr},
                     {config_.output.lob_oid.value_or(0), config_.output.lob_oid, &lobs, nullptr}};
    for (const auto& relation : relations) {
      if (!relation.wanted || !writes) continue;
      WriterSettings ws{.directory = output_dir, .segment_size = config_.output.segment_size,
                        .oid = relation.oid, .checksums = config_.general.checksum, .written = relation.written};
      auto thread = WriterThread::spawn("writer", [ws = std::move(ws), rx = std::move(relation.channel->receiver)]() mutable {
        return run_writer(ws, std::move(rx));
      });
      if (!thread) return std::unexpected(spawn_failure(thread.error()));
      writers_.push_back(std::move(*thread));
    }

    std::vector<GenericError> run_errors;
    if (input.binary != nullptr) {
      if (auto dispatched = dispatch(*input.binary, chunk_sender); !dispatched) {
        run_errors.push_back(GenericError::rendered(std::move(dispatched.error())));
      }
    } else if (input.path != nullptr) {
      auto reader = open_input(*input.path);
      if (!reader) return std::unexpected(std::move(reader.error()));
      if (auto dispatched = dispatch(*reader, chunk_sender); !dispatched) {
        run_errors.push_back(GenericError::rendered(std::move(dispatched.error())));
      }
    } else if (auto dispatched = dispatch_files(input.files, input.digests, chunk_sender); !dispatched) {
      run_errors.push_back(GenericError::rendered(std::move(dispatched.error())));
    }
    chunk_sender.reset();
    std::vector<WrittenFiles::File> files;
    if (auto joined = join(files); !joined.empty()) run_errors.push_back(GenericError::rendered(CombinedError(std::move(joined))));
    stats_.rows = {};
    for (const csv::FileSummary& part : rows_) csv::merge_rows(stats_.rows, part);
    if (settings_.validate) {
      if (const std::uint32_t problems = merge_checks(); problems != 0) {
        run_errors.push_back(GenericError::rendered(csv::ValidationError(problems)));
      }
    }
    stats_.files = files.size();
    if (!run_errors.empty()) return std::unexpected(top::DirectLoader{box(CombinedError(std::move(run_errors)))});
    PendingSync pending(std::make_unique<PendingSyncFiles>(std::move(files), output_dir));
    if (!stats_.sync) {
      stats_.pending_sync = std::move(pending);
      return {};
    }
    const auto start = std::chrono::steady_clock::now();
    auto synced = pending.sync();
    stats_.sync_time = std::chrono::steady_clock::now() - start;
    return synced;
  }

 private:
  std::expected<csv::Reader, Error> open_input(const std::optional<std::filesystem::path>& path) const {
    if (!path) return csv::Reader::standard_input(dialect_);
    auto reader = csv::Reader::open(*path, dialect_);
    if (!reader) return std::unexpected(top::OpenTableFile{box(std::move(reader.error()))});
    return std::move(*reader);
  }

  // Every file in turn, as one input: records of consecutive files may share
  // a chunk. With `digests`, each file's bytes are summed up in
  // stats_.inputs as they are read.
  std::expected<void, page_generator::Error> dispatch_files(std::span<const InputFile* const> files, bool digests,
                                                            Sender<Handover>& queue) {
    const bool validate = settings_.validate;
    digests = digests || validate;
    stats_.inputs.clear();
    stats_.checks.assign(validate ? files.size() : 0, {});
    for (std::size_t i = 0; i < files.size(); ++i) {
      input_ = i;
      csv::Reader reader = csv::Reader::over(*files[i], dialect_);
      csv::Digest digest;
      if (digests) reader.observe_input([&digest](std::span<const unsigned char> bytes) { digest.update(bytes); });
      csv::FileCheck* check = validate ? &stats_.checks[i] : nullptr;
      auto read = read_records(reader, queue, check);
      if (digests) stats_.inputs.push_back({.bytes = digest.bytes(), .digest = digest.hex()});
      if (check != nullptr) {
        check->summary.bytes = stats_.inputs.back().bytes;
        check->summary.digest = stats_.inputs.back().digest;
        check->read_as_validation = csv::validation_compatible(dialect_) && reader.dialect_effects() == 0;
      }
      if (!read) return read;
      if (check != nullptr) check->complete = true;
      // The next file starts a chunk of its own.
      if (chunk_ && !chunk_->empty()) handover_.add(std::exchange(chunk_, nullptr));
      chunk_.reset();
    }
    return finish_dispatch(queue);
  }

  // The reader's dialect: with validation, the validation reader's field
  // count check too.
  static csv::Dialect reading_dialect(csv::Dialect dialect, const LoadStats& stats) {
    if (stats.validate) dialect.check_field_count = true;
    return dialect;
  }

  // Puts each file's checks of the workers into stats_.checks, and the facts
  // of every file into stats_.rows. Returns the problems of all files.
  std::uint32_t merge_checks() {
    std::uint64_t problems = 0;
    for (std::vector<csv::FileCheck>& worker : checks_) {
      for (std::size_t i = 0; i < worker.size() && i < stats_.checks.size(); ++i) {
        stats_.checks[i].problems.merge(std::move(worker[i].problems));
        csv::merge_rows(stats_.checks[i].summary, worker[i].summary);
      }
    }
    for (const csv::FileCheck& check : stats_.checks) {
      csv::merge_rows(stats_.rows, check.summary);
      problems += check.problems.count();
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(problems, std::numeric_limits<std::uint32_t>::max()));
  }

  // Reads the records, cuts them into chunks of chunk_size and sends the
  // chunks in hand-overs. A read error stops the dispatch after the full
  // chunks read before it were sent; the records of the chunk being formed
  // are dropped.
  template <class RecordReader>
  std::expected<void, page_generator::Error> dispatch(RecordReader& reader, Sender<Handover>& queue) {
    if (auto read = read_records(reader, queue, nullptr); !read) return read;
    return finish_dispatch(queue);
  }

  // Reads `reader` to its end into the chunk being formed, sending full
  // hand-overs; what is left waits for the next input or finish_dispatch.
  // With `check` (a validating load of CSV files), a read error is a
  // problem of the file and the reading goes on, unless the error ends the
  // input (csv::ends_input).
  template <class RecordReader>
  std::expected<void, page_generator::Error> read_records(RecordReader& reader, Sender<Handover>& queue,
                                                          csv::FileCheck* check) {
    const std::size_t chunk_size = config_.general.chunk_size;
    if (!chunk_) take_chunk();
    for (;;) {
      auto read = reader.read(chunk_->next_slot());
      if (!read) {
        if constexpr (std::is_same_v<RecordReader, csv::Reader>) {
          if (check != nullptr) {
            check->problems.add(csv::problem_record(read.error()), read.error());
            problem_seen_.store(true, std::memory_order_relaxed);
            if (csv::ends_input(read.error())) return {};
            continue;
          }
        }
        chunk_.reset();
        if (auto sent = send(queue); !sent) return sent;
        return std::unexpected(LoadRawTuple{box(std::move(read.error()))});
      }
      if (!*read) return {};
      chunk_->commit();
      ++stats_.records;
      if (check != nullptr) ++check->summary.records;
      if (chunk_->size() < chunk_size) continue;
      handover_.add(std::exchange(chunk_, nullptr));
      if (handover_.full()) {
        if (auto sent = send(queue); !sent) return sent;
      }
      take_chunk();
    }
  }

  void take_chunk() {
    chunk_ = pool_.take();
    chunk_->input = input_;
  }

  std::expected<void, page_generator::Error> finish_dispatch(Sender<Handover>& queue) {
    if (chunk_ && !chunk_->empty()) handover_.add(std::move(chunk_));
    chunk_.reset();
    return send(queue);
  }

  std::expected<void, page_generator::Error> send(Sender<Handover>& queue) {
    if (handover_.empty()) return {};
    if (stats_.stop && stats_.stop()) {
      handover_ = Handover{};
      return std::unexpected(page_generator::LoadStopped{});
    }
    const std::size_t chunks = handover_.chunks.size();
    const auto last = handover_.chunks.back()->records();
    const std::uint64_t offset = last.empty() ? 0 : last.back().position().byte;
    auto sent = queue.send(std::exchange(handover_, Handover{}));
    if (!sent) return std::unexpected(PassChunkBuffer{box(SendFailure<Handover>(std::move(sent.error().item)))});
    stats_.chunks += chunks;
    ++stats_.handovers;
    if (progress_) progress_(LoadProgress{.records = stats_.records, .bytes = offset});
    return {};
  }

  // Waits for every thread; the error texts of the first failing worker (in
  // index order) and of every failing writer.
  std::vector<GenericError> join(std::vector<WrittenFiles::File>& files) {
    std::vector<GenericError> errors;
    bool worker_failed = false;
    for (WorkerThread& worker : workers_) {
      auto result = worker.join();
      if (worker_failed) continue;
      if (!result) {
        errors.emplace_back(result.error());
      } else if (!*result) {
        errors.push_back(GenericError::rendered(std::move(result->error())));
      }
      worker_failed = !errors.empty();
    }
    for (WriterThread& writer : writers_) {
      auto result = writer.join();
      if (!result) {
        errors.emplace_back(result.error());
      } else if (!*result) {
        errors.push_back(GenericError::rendered(std::move(result->error())));
      } else {
        stats_.pages += (*result)->pages;
        for (auto& file : (*result)->files) files.push_back(std::move(file));
      }
    }
    return errors;
  }

  const Config& config_;
  const csv::Dialect dialect_;
  DelayedMessages& messages_;
  LoadStats& stats_;
  const ProgressFn& progress_;
  // Shared with the threads, so declared before them: they outlive them.
  const WorkerSettings settings_;
  BatchPool pool_;
  ValueIdCounter value_ids_;
  std::unique_ptr<lob::FreeOidList> free_oids_;
  std::vector<csv::FileSummary> rows_;  // the workers' own facts of their records
  std::vector<std::vector<csv::FileCheck>> checks_;  // with validation: each worker's own, per file
  std::atomic<bool> problem_seen_{false};
  std::size_t input_ = 0;  // the file being read
  std::vector<WorkerThread> workers_;
  std::vector<WriterThread> writers_;
  // The dispatch's chunk being formed and hand-over being filled.
  ChunkPtr chunk_;
  Handover handover_;
};

}  // namespace

std::expected<void, Error> load(const Config& config, const std::optional<std::filesystem::path>& input,
                                const std::filesystem::path& output_dir, DelayedMessages& messages,
                                LoadStats& stats, const ProgressFn& progress) {
  if (auto checked = check_settings(config); !checked) return checked;
  const CsvDataSource* csv_settings = loader_csv_settings(config);
  if (csv_settings == nullptr) return std::unexpected(top::SettingsNotFound{"CSV"});
  Load run(config, *csv_settings, messages, stats, progress);
  return run.run({.path = &input}, output_dir);
}

std::expected<void, Error> load(const Config& config, const InputFile& input, const std::filesystem::path& output_dir,
                                DelayedMessages& messages, LoadStats& stats) {
  if (auto checked = check_settings(config); !checked) return checked;
  const CsvDataSource* csv_settings = loader_csv_settings(config);
  if (csv_settings == nullptr) return std::unexpected(top::SettingsNotFound{"CSV"});
  const ProgressFn none;
  const InputFile* const files[] = {&input};
  Load run(config, *csv_settings, messages, stats, none);
  return run.run({.files = files}, output_dir);
}

std::expected<void, Error> load(const Config& config, std::span<const InputFile* const> inputs,
                                const std::filesystem::path& output_dir, DelayedMessages& messages,
                                LoadStats& stats) {
  if (auto checked = check_settings(config); !checked) return checked;
  const CsvDataSource* csv_settings = loader_csv_settings(config);
  if (csv_settings == nullptr) return std::unexpected(top::SettingsNotFound{"CSV"});
  const ProgressFn none;
  Load run(config, *csv_settings, messages, stats, none);
  return run.run({.files = inputs, .digests = true}, output_dir);
}

std::expected<void, Error> load(const Config& config, const std::optional<std::filesystem::path>& input,
                                const std::filesystem::path& output_dir, DelayedMessages& messages,
                                LoadStats& stats) {
  return load(config, input, output_dir, messages, stats, ProgressFn{});
}

std::expected<void, Error> load(const Config& config, copy_binary::Reader& input, const std::filesystem::path& output_dir,
                                DelayedMessages& messages, LoadStats& stats) {
  if (auto checked = check_settings(config); !checked) return checked;
  const ProgressFn none;
  Load run(config, csv::Dialect{}, messages, stats, none, false, true);
  return run.run({.binary = &input}, output_dir);
}

std::expected<void, Error> check(const Config& config, const InputFile& input, const csv::Dialect& dialect,
                                 LoadStats& stats) {
  if (auto checked = check_settings(config); !checked) return checked;
  DelayedMessages messages;
  const ProgressFn none;
  const InputFile* const files[] = {&input};
  Load run(config, dialect, messages, stats, none, true);
  return run.run({.files = files, .digests = true}, {});
}

std::expected<void, Error> load(const Config& config, const std::optional<std::filesystem::path>& input,
                                const std::filesystem::path& output_dir, DelayedMessages& messages) {
  LoadStats stats;
  return load(config, input, output_dir, messages, stats);
}

}  // namespace pelk
