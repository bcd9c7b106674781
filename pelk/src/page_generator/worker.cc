/*
 * Turns batches of CSV records into heap pages. Each record is parsed or checked into one reused
 * row, its large objects are stored, and the row goes onto the current main page; when it needs
 * toasting, its wide values are cut into chunk rows on a toast page. A page goes to its writer
 * when the next row does not fit, and a partly filled one when the queue ends. The steps share
 * that row, so filling it must come first. The first error returned ends the run.
 */
#include "page_generator/worker.h"

#include <array>
#include <variant>

#include <fmt/format.h>

#include "pelk/copy_binary.h"
#include "pelk/field.h"
#include "pelk/page.h"
#include "pelk/toast.h"
#include "pelk/tuple.h"
#include "pelk/varlena.h"

namespace pelk::page_generator {
namespace {

using Result = std::expected<void, Error>;

// Keeps references to the settings and links, so both must outlive it. The pages, the row and the
// scratch buffers belong to this one object and are used without locking.
class Worker {
 public:
  Worker(const WorkerSettings& settings, WorkerLinks& links)
      : settings_(settings), links_(links), natts_(static_cast<std::uint16_t>(settings.columns.size())),
        has_lobs_(std::find(settings.lob_columns.begin(), settings.lob_columns.end(), true) !=
                  settings.lob_columns.end()),
        main_(page::RawPage::new_page()), toast_(page::RawPage::new_page()),
        lobs_(lob::StoreSettings{.list = links.free_oids,
                                 .bytes_limit = settings.lob_bytes_limit,
                                 .pages = links.lob_pages,
                                 .messages = links.messages}) {
    row_.reserve(std::max<std::size_t>(10, settings.columns.size()));
    // The row gets its full width once; parsing then overwrites the values by index instead of
    // building a new row per record.
    row_.resize(settings.columns.size());
    // Sums how far a row's datums can outgrow the record's bytes: a CharN column of length 10 and
    // one column of another kind give 26 + 16 = 42.
    for (const FieldDescription& column : settings.columns) {
      size_slack_ += kDatumOverhead + (column.type.kind == PgKind::CharN ? column.type.length : 0);
    }
  }

  Result run() {
    while (std::optional<Handover> handover = links_.chunks.receive()) {
      for (const ChunkPtr& chunk : handover->chunks) {
        // Set before the records are read, because check() files its findings under this input
        // number.
        input_ = chunk->input;
        for (const csv::CsvRecord& record : chunk->records()) {
          if (Result done = process(record); !done) return done;
        }
      }
      // The chunks go back to the pool only after their last record is done, since the records
      // being processed still refer to them.
      links_.pool->give_all(handover->chunks);
    }
    // Pages that filled up were sent along the way, so at most one of each kind is left. An empty
    // one is not sent, or the relation would gain a block without rows.
    if (!main_.is_empty()) {
      if (Result sent = hand_over(links_.main_pages, main_); !sent) return sent;
    }
    if (!toast_.is_empty()) {
      if (Result sent = hand_over(links_.toast_pages, toast_); !sent) return sent;
    }
    return lobs_.finish();
  }

 private:
  // Takes one record through all steps. Success also covers records that add no row: those with a
  // validation problem, those only parsed and those dropped as too large.
  Result process(const csv::CsvRecord& record) {
    if (settings_.validate) {
      // After a problem anywhere the load fails: only the checks go on.
      if (!check(record) || links_.problem_seen->load(std::memory_order_relaxed)) return {};
    } else if (Result parsed = parse(record); !parsed) {
      return parsed;
    }
    // Stops after the parse, so bad records still fail the run and the summary is still taken, but
    // no large object or page is touched.
    if (settings_.parse_only) return {};
    if (has_lobs_) {
      if (Result stored = lobs_.store(row_, settings_.lob_columns); !stored) return stored;
    }
    // The cheap bound on the record's bytes comes first, so that the values are sized one by one
    // only for very large records.
    if (may_be_too_large(record) && too_large()) return {};
    return insert(record);
  }

  // Refills row_ from text or binary fields and stops at the first one that fails. The columns
  // before it are then already overwritten, so the row may be used only after success.
  Result parse(const csv::CsvRecord& record) {
    const FieldDescription* columns = settings_.columns.data();
    const std::size_t n = settings_.columns.size();
    // With the counts equal, one index serves the fields, the columns and the row in the loop
    // below.
    if (record.size() != n) {
      const LoadError e = TupleLengthMismatch{.expected = record.size(), .detected = n};
      return std::unexpected(ParseRow{box(e)});
    }
    tuple::Value* row = row_.data();  // one value per column, refilled
    for (std::size_t i = 0; i < n; ++i) {
      if (settings_.binary) {
        const std::string_view bytes = record.field(i);
        // NULL is an unquoted empty field (copy_binary.h).
        auto decoded = copy_binary::decode_field_into(bytes, bytes.empty() && !record.quoted(i), columns[i], row[i]);
        if (!decoded) return field_error(record, i, box(std::move(decoded.error())));
      } else if (auto parsed = parse_field_into(record.field(i), record.quoted(i), columns[i], row[i]); !parsed) {
        return field_error(record, i, box(std::move(parsed.error())));
      }
    }
    // Reached only when every column parsed, so a failed record adds nothing to the summary.
    if (links_.rows != nullptr) summarise(record);
    return {};
  }

  // The checks of a validation pass (csv::validate) on one record, the
  // values parsed into the row: false when the record has a problem.
  bool check(const csv::CsvRecord& record) {
    // Grows the list up to this input's index: with one entry present and input_ at 3 it becomes 4
    // long. The reference is taken afterwards because resizing may move the entries.
    if (links_.checks->size() <= input_) links_.checks->resize(input_ + 1);
    csv::FileCheck& file = (*links_.checks)[input_];
    const bool ok = csv::check_record(record, settings_.columns, settings_.summarise, file.summary, file.problems, row_);
    // Relaxed order is enough, as the flag publishes no other data; a worker that sees it late
    // just builds a few more rows.
    if (!ok) links_.problem_seen->store(true, std::memory_order_relaxed);
    return ok;
  }

  // Wraps the cause with its column and line, and that in turn in a row error. A line of 0 is
  // reported as no line.
  static Result field_error(const csv::CsvRecord& record, std::size_t column, Cause cause) {
    const std::uint64_t line = record.position().line;
    const LoadError e = ParseField{.source = std::move(cause),
                                   .column = column,
                                   .line = line != 0 ? std::optional(line) : std::nullopt};
    return std::unexpected(ParseRow{box(e)});
  }

  void summarise(const csv::CsvRecord& record) {
    const csv::SummaryColumns& columns = settings_.summarise;
    // An index beyond the record's fields is passed on as nullopt instead of being read.
    if (const auto i = columns.instance) {
      csv::note_instance(*i < record.size() ? std::optional(record.field(*i)) : std::nullopt, *links_.rows);
    }
    // The tests run left to right: range, then NULL, then kind. std::get comes last because it
    // throws when the payload holds another type.
    if (const auto t = columns.time; t && *t < row_.size() && row_[*t] && row_[*t]->kind == ValueKind::Timestamp) {
      csv::note_time(std::get<std::int64_t>(row_[*t]->payload), *links_.rows);
    }
  }

  // A value whose datum no varlena header can describe (2^30 bytes or more)
  // drops its record with a notice. Only the variable-width payloads can be
  // that large; fixed-width ones are not sized.
  bool too_large() {
    // Ends at the first oversized value, so a record gets one notice however many it holds. NULLs
    // have no datum to size.
    for (std::size_t i = 0; i < row_.size(); ++i) {
      if (!row_[i] || !variable_payload(*row_[i])) continue;
      const std::uint64_t size = tuple::full_size(*row_[i]);
      if (varlena::fits(size)) continue;
      links_.messages->push(fmt::format("Too large field #{} ({}, {} bytes) of a tuple {}", i,
                                        display_name(row_[i]->kind), size, tuple::display(row_)));
      return true;
    }
    return false;
  }

  // A datum is at most its field's bytes, char(n) padding, a header and
  // (numeric) a few bytes of its own: a record smaller than the limit by
  // that much cannot hold a value too_large() would drop, and the check
  // goes only to the others.
  static constexpr std::size_t kDatumOverhead = 16;
  // With a single text column the slack is 16: a record of kMaxDatumSize - 17 bytes skips the
  // check, one of kMaxDatumSize - 16 takes it.
  [[nodiscard]] bool may_be_too_large(const csv::CsvRecord& record) const {
    return record.bytes().size() + size_slack_ >= varlena::kMaxDatumSize;
  }

  static bool variable_payload(const PgValue& value) {
    return std::holds_alternative<TextPayload>(value.payload) ||
           std::holds_alternative<NumericData>(value.payload) ||
           std::holds_alternative<CompressedPayload>(value.payload);
  }

  // Tries the plain row first and lets the page's error choose the way on: toasting, a fresh page,
  // or failure for anything else.
  Result insert(const csv::CsvRecord& record) {
    auto added = main_.add_tuple(row_, natts_);
    if (added) return {};
    if (added.error().is<page::ToastRequired>()) return insert_toasted(record);
    if (!added.error().is<page::NoFreeSpace>()) {
      return std::unexpected(TupleInsert{.data = record.copy(), .source = box(std::move(added.error()))});
    }
    // hand_over() leaves an empty page in main_, so the second attempt is the last: a row refused
    // there would be refused again.
    if (Result sent = hand_over(links_.main_pages, main_); !sent) return sent;
    added = main_.add_tuple(row_, natts_);
    if (!added) return std::unexpected(TupleInsertRetry{.data = record.copy(), .source = box(std::move(added.error()))});
    return {};
  }

  Result insert_toasted(const csv::CsvRecord& record) {
    const std::size_t threshold = settings_.toast_threshold;
    // Reserves one id per moving value before the row is built, since the main row and
    // write_chunks() both start from first_id. Three moving values and a first id of 40 use 40, 41
    // and 42.
    const std::uint32_t first_id = links_.value_ids->reserve(toast::count_moving(row_, threshold));
    if (!settings_.toast_oid) return std::unexpected(ToastRequired{});
    const tuple::Toasting toasting{.threshold = threshold, .first_value_id = first_id, .toast_relid = *settings_.toast_oid};
    auto added = main_.add_tuple_toasted(row_, natts_, toasting);
    if (!added && !added.error().is<page::NoFreeSpace>()) {
      return std::unexpected(ToastTupleInsert{.data = record.copy(), .source = box(std::move(added.error()))});
    }
    if (!added) {
      // Retry on a fresh page, unless the page is already empty: then even
      // the toasted row is wider than a page, and a retry cannot help.
      if (!main_.is_empty()) {
        if (Result sent = hand_over(links_.main_pages, main_); !sent) return sent;
        // The same toasting is used again, so the retry keeps the ids already reserved.
        added = main_.add_tuple_toasted(row_, natts_, toasting);
      }
      if (!added) {
        const page::Error too_wide = page::ToastRequired{};
        return std::unexpected(ToastTupleInsertRetry{.data = record.copy(), .source = box(too_wide)});
      }
    }
    // Chunks follow only once the main row is on a page, so a row that was refused leaves no chunk
    // rows behind.
    return write_chunks(record, first_id);
  }

  // The chunk rows of the row's moved values, in column order.
  Result write_chunks(const csv::CsvRecord& record, std::uint32_t first_id) {
    // Advances only for values that move, so this loop must apply the same test and threshold as
    // count_moving(); otherwise ids would run past the reserved block or fall out of step.
    std::uint32_t value_id = first_id;
    for (const tuple::Value& value : row_) {
      if (!toast::moves(value, settings_.toast_threshold)) continue;
      // The bytes may lie in scratch_, which the next call overwrites, so all chunks of one value
      // are added before the next value is looked at.
      const std::span<const std::byte> data = toast::moved_data(*value, scratch_);
      const std::size_t chunks = toast::chunk_count(data.size());
      for (std::size_t seq = 0; seq < chunks; ++seq) {
        toast::fill_chunk_row(data, value_id, static_cast<std::uint32_t>(seq), chunk_row_);
        if (Result added = add_chunk(record); !added) return added;
      }
      ++value_id;
    }
    return {};
  }

  // Adds chunk_row_ to the toast page, with one retry on a fresh page. The record serves only to
  // show in an error which input row the chunk came from.
  Result add_chunk(const csv::CsvRecord& record) {
    auto added = toast_.add_tuple(chunk_row_, toast::kChunkAttributeCount);
    if (added) return {};
    if (!added.error().is<page::NoFreeSpace>()) {
      return std::unexpected(ChunkTupleInsert{.data = record.copy(), .source = box(std::move(added.error()))});
    }
    if (Result sent = hand_over(links_.toast_pages, toast_); !sent) return sent;
    added = toast_.add_tuple(chunk_row_, toast::kChunkAttributeCount);
    if (!added) {
      return std::unexpected(ChunkTupleInsertRetry{.data = record.copy(), .source = box(std::move(added.error()))});
    }
    return {};
  }

  // Puts a new empty page in place before sending, so the caller can go on filling the same
  // variable. If the channel refuses the page, it travels back inside the error.
  static Result hand_over(PageSender& sender, page::RawPage& page) {
    auto sent = sender.send(std::exchange(page, page::RawPage::new_page()));
    if (!sent) return std::unexpected(PassRawPage{box(SendFailure<page::RawPage>(std::move(sent.error().item)))});
    return {};
  }

  const WorkerSettings& settings_;
  WorkerLinks& links_;
  const std::uint16_t natts_;
  const bool has_lobs_;
  page::RawPage main_;
  page::RawPage toast_;
  lob::Store lobs_;
  std::vector<tuple::Value> row_;
  std::uint64_t size_slack_ = 0;  // see may_be_too_large()
  // Refilled for each chunk; its data column refers to the moved value's bytes instead of owning
  // them.
  std::array<tuple::Value, toast::kChunkAttributeCount> chunk_row_;
  std::vector<std::byte> scratch_;
  std::size_t input_ = 0;  // the input file of the records at hand
};

}  // namespace

// The links are a by-value parameter because the worker only refers to them; they live until run()
// has returned, and its channel handles are released with them.
std::expected<void, Error> run_worker(const WorkerSettings& settings, WorkerLinks links) {
  Worker worker(settings, links);
  return worker.run();
}

}  // namespace pelk::page_generator
