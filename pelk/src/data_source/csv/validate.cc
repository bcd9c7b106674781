// The validation pass: every record of a file checked against the table
// description before anything is loaded. It keeps nothing of the parsed
// values but a summary of the file (records, digest, instance, time range);
// it logs and counts the problems.
#include <xxhash.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "data_source/csv/digest.h"
#include "pelk/csv.h"
#include "pelk/field.h"
#include "pelk/loader.h"
#include "pelk/log.h"

namespace pelk::csv {
namespace {

constexpr std::string_view kTarget = "pelk::data_source::csv";

}  // namespace

// Parses each field that has a matching column into values, and folds the time and instance
// columns into summary. A bad field does not stop the loop, so one record can add several
// problems. values needs at least as many slots as the shorter of record and columns.
bool check_record(const CsvRecord& record, std::span<const FieldDescription> columns,
                  const SummaryColumns& summarise, FileSummary& summary, FileProblems& problems,
                  std::span<std::optional<PgValue>> values) {
  const std::uint64_t index = record.position().record;
  bool ok = record.size() == columns.size();
  if (!ok) problems.add(index, LoadError(TupleLengthMismatch{.expected = record.size(), .detected = columns.size()}));
  // With 3 fields against 5 columns the first 3 are still parsed, so a length mismatch does not
  // hide bad values.
  const std::size_t checked = std::min(record.size(), columns.size());
  for (std::size_t i = 0; i < checked; ++i) {
    if (auto parsed = parse_field_into(record.field(i), record.quoted(i), columns[i], values[i]); !parsed) {
      problems.add(index, LoadError(
          ParseField{.source = box(std::move(parsed.error())), .column = i, .line = record.position().line}));
      ok = false;
    } else if (i == summarise.time && values[i] && values[i]->kind == ValueKind::Timestamp) {
      // The kind is tested first because std::get throws on a payload of another type. An empty
      // value leaves the time range alone.
      note_time(std::get<std::int64_t>(values[i]->payload), summary);
    }
  }
  if (const auto column = summarise.instance) {
    // A record too short to hold the instance column passes nullopt, which clears one_instance.
    note_instance(*column < record.size() ? std::optional(record.field(*column)) : std::nullopt, summary);
  }
  return ok;
}

// Gives a read error the record number its problem is sorted under. The header counts as record 0,
// and a kind with no branch here sorts under kAfterEveryRecord.
std::uint64_t problem_record(const ReadError& error) {
  if (const auto* e = error.get_if<InvalidUtf8>()) return e->record;
  if (const auto* e = error.get_if<FieldCountMismatch>()) return e->record;
  if (const auto* e = error.get_if<RecordTooLarge>()) return e->record;
  if (const auto* e = error.get_if<UnterminatedQuote>()) return e->record;
  if (error.is<MissingHeader>()) return 0;
  return FileProblems::kAfterEveryRecord;
}

// Keeps the text of the first kLoggedProblems problems but counts the later ones too. The count
// stops at its maximum: wrapping round to 0 would make log() report a valid file.
void FileProblems::add(std::uint64_t record, const ErrorBase& problem) {
  if (kept_.size() < kLoggedProblems) kept_.push_back({record, error_report(problem)});
  if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
}

// The cut to kLoggedProblems has to follow the sort, since a part merged later may hold earlier
// records: 40 and 50 merged with 7 become 7, 40, 50 before anything is dropped. The part is left
// empty.
void FileProblems::merge(FileProblems&& part) {
  if (part.count_ == 0) return;
  // Summed in 64 bits so that two large counts cannot wrap before the cap is applied.
  const std::uint64_t sum = std::uint64_t{count_} + part.count_;
  count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  kept_.insert(kept_.end(), std::make_move_iterator(part.kept_.begin()), std::make_move_iterator(part.kept_.end()));
  // Each part holds its own first problems in file order; within a record
  // they come from one part, already in order.
  std::stable_sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.record < b.record; });
  if (kept_.size() > kLoggedProblems) kept_.resize(kLoggedProblems);
  part = FileProblems{};
}

void FileProblems::log() const {
  if (count_ == 0) {
    log::write(log::Level::Info, kTarget, "CSV file is valid.");
    return;
  }
  if (log::enabled(log::Level::Error)) {
    for (const Kept& problem : kept_) log::write(log::Level::Error, kTarget, problem.report);
  }
  // Up to the limit each problem has its own kept entry, so no remainder is left to announce. The
  // return also keeps the subtraction below from going under zero.
  if (count_ <= kLoggedProblems) return;
  log::logf(log::Level::Error, kTarget, "... and {} more problems in this file, not shown one by one",
            count_ - kLoggedProblems);
}

// Looks at the delimiter and the doubled quote only; dialects that differ just in escape or
// comment byte still pass.
bool validation_compatible(const Dialect& dialect) {
  const Dialect validation = validation_dialect();
  return dialect.delimiter == validation.delimiter && dialect.double_quote == validation.double_quote;
}

// The first value becomes the reference; a nullopt or a different value clears one_instance, and
// nothing here sets it again. The values "a", "b", "a" end with instance "a" and one_instance
// false.
void note_instance(std::optional<std::string_view> text, FileSummary& summary) {
  if (!text) {
    summary.one_instance = false;
  } else if (!summary.instance) {
    summary.instance.emplace(*text);
  } else if (summary.one_instance && *summary.instance != *text) {
    summary.one_instance = false;
  }
}

void note_time(std::int64_t micros, FileSummary& summary) {
  if (!summary.earliest || micros < *summary.earliest) summary.earliest = micros;
  if (!summary.latest || micros > *summary.latest) summary.latest = micros;
}

void merge_rows(FileSummary& summary, const FileSummary& part) {
  // The flag is carried over on its own because part.instance holds only the first value that part
  // met, which may equal the one in summary even when the part saw others.
  if (!part.one_instance) summary.one_instance = false;
  if (part.instance) note_instance(*part.instance, summary);
  if (part.earliest) note_time(*part.earliest, summary);
  if (part.latest) note_time(*part.latest, summary);
}

// Takes the first line for data when its time field parses to a non-empty value, which a column
// title would not normally do. Without a time column, or when the field count differs from the
// table's, there is nothing to judge by and the answer is false.
bool header_reads_as_data(const CsvRecord& header, std::span<const FieldDescription> columns,
                          const SummaryColumns& summarise) {
  const std::optional<std::size_t> time = summarise.time;
  if (!time || header.size() != columns.size() || *time >= columns.size()) return false;
  std::optional<PgValue> value;
  return parse_field_into(header.field(*time), header.quoted(*time), columns[*time], value).has_value() &&
         value.has_value();
}

bool first_line_reads_as_data(const InputFile& file, const Dialect& dialect, std::span<const FieldDescription> columns,
                              const SummaryColumns& summarise) {
  if (!summarise.time) return false;
  // A header is short: a small buffer reads it with no more than it needs.
  Reader reader = Reader::over(file, dialect, {.buffer_size = 4096});
  auto header = reader.first_record();
  // A failed read or a null record also gives false.
  return header && *header != nullptr && header_reads_as_data(**header, columns, summarise);
}

namespace {

// The validation pass of one reader over the whole file.
std::expected<void, ValidateError> validate_with(Reader& reader, std::span<const FieldDescription> columns,
                                                 const SummaryColumns& summarise, FileSummary& summary) {
  summary = FileSummary{};
  Digest digest;
  // Registered before the first read so that the digest starts with the first bytes. The callback
  // refers to the local digest, so the reader must not read again after this function returns.
  reader.observe_input([&digest](std::span<const unsigned char> bytes) { digest.update(bytes); });
  FileProblems problems;
  CsvRecord record;
  std::vector<std::optional<PgValue>> values(columns.size());
  bool header_checked = false;
  for (;;) {
    auto got = reader.read(record);
    // Tested ahead of the error branch, so the header is judged even when the read that made it
    // available failed. The flag keeps the problem from being added once per record.
    if (!header_checked && reader.header() != nullptr) {
      header_checked = true;
      if (header_reads_as_data(*reader.header(), columns, summarise)) {
        problems.add(0, ReadError(MissingHeader{.line = reader.header()->position().line}));
      }
    }
    if (!got) {
      problems.add(problem_record(got.error()), got.error());
      // The reader repeats such an error for ever; it ends the pass.
      if (ends_input(got.error())) break;
      // Other errors cost one record only, and the pass goes on to find further problems. Such a
      // record is not in summary.records, while one that was read and then rejected by
      // check_record is.
      continue;
    }
    if (!*got) break;
    ++summary.records;
    (void)check_record(record, columns, summarise, summary, problems, values);
  }
  // Filled in before the verdict, so the caller gets these figures with an error result as well.
  summary.bytes = digest.bytes();
  summary.digest = digest.hex();
  problems.log();
  if (problems.count() != 0) return std::unexpected(ValidateError(ValidationError(problems.count())));
  return {};
}

// The record limit of the reader that `config` selects (the default without one).
std::size_t max_record_bytes(const Config& config) {
  const CsvDataSource* csv = loader_csv_settings(config);
  return csv != nullptr ? csv->max_record_bytes : kDefaultMaxRecordBytes;
}

}  // namespace

std::expected<void, ValidateError> validate(const InputFile& file, std::span<const FieldDescription> columns,
                                            const SummaryColumns& summarise, FileSummary& summary) {
  Reader reader = Reader::over(file, validation_dialect());
  return validate_with(reader, columns, summarise, summary);
}

std::expected<void, ValidateError> validate(const InputFile& file, std::span<const FieldDescription> columns,
                                            const SummaryColumns& summarise, FileSummary& summary,
                                            const Config& config) {
  Config checking = config;
  checking.table.fields.assign(columns.begin(), columns.end());
  // The reading thread is the slower half here (it copies every record for
  // the workers, which only parse): it keeps a core to itself.
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  // With 8 cores, 16 configured threads become 7 and 0 becomes 1. Where hardware_concurrency
  // returns 0, cores is 2 and the result is 1.
  checking.general.threads = std::clamp<std::size_t>(config.general.threads, 1, cores - 1);
  LoadStats stats;
  stats.summarise = summarise;
  const Dialect dialect = validation_dialect(max_record_bytes(config));
  // The figures of check() are used only if it passes with one instance, one input and a first
  // line that does not read as data. Any other outcome falls through to the single-reader pass,
  // which starts over from a reset summary and logs the problems itself.
  if (check(checking, file, dialect, stats) && stats.rows.one_instance && stats.inputs.size() == 1 &&
      !first_line_reads_as_data(file, dialect, columns, summarise)) {
    // This replaces the whole summary, so it has to come before the three fields set below.
    summary = std::move(stats.rows);
    summary.records = stats.records;
    summary.bytes = stats.inputs.front().bytes;
    summary.digest = std::move(stats.inputs.front().digest);
    log::write(log::Level::Info, kTarget, "CSV file is valid.");
    return {};
  }
  Reader reader = Reader::over(file, dialect);
  return validate_with(reader, columns, summarise, summary);
}

std::expected<void, ValidateError> validate(const std::filesystem::path& path,
                                            std::span<const FieldDescription> columns) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(ValidateError(file.error()));
  FileSummary summary;
  return validate(*file, columns, {}, summary);
}

// Returns one sentence per difference, and an empty list when the four compared settings agree.
// Delimiters ',' and ';' under the names "loader" and "check" give: the loader splits fields at
// ",", the check at ";".
std::vector<std::string> dialect_differences(const Dialect& a, std::string_view a_name, const Dialect& b,
                                             std::string_view b_name) {
  std::vector<std::string> out;
  if (a.delimiter != b.delimiter) {
    out.push_back(fmt::format("the {} splits fields at {}, the {} at {}", a_name,
                              debug_quote(std::string_view(&a.delimiter, 1)), b_name,
                              debug_quote(std::string_view(&b.delimiter, 1))));
  }
  if (a.double_quote != b.double_quote) {
    // on is the side that reads doubled quotes; comparing its address with that of a tells which
    // name goes first.
    const Dialect& on = a.double_quote ? a : b;
    out.push_back(fmt::format("the {} reads two quotes inside a quoted field as one, the {} does not",
                              &on == &a ? a_name : b_name, &on == &a ? b_name : a_name));
  }
  // Compares one optional byte, chosen by member pointer. Two empty or two equal bytes add
  // nothing; with '#' against none, the sentence ends in "the ... has none" for the side without
  // it.
  const auto optional_byte = [&](const std::optional<char> Dialect::*member, std::string_view what) {
    const std::optional<char>& x = a.*member;
    const std::optional<char>& y = b.*member;
    if (x == y) return;
    const auto describe = [&](const std::optional<char>& c, std::string_view name) {
      return c ? fmt::format("the {} {} {}", name, what, debug_quote(std::string_view(&*c, 1)))
               : fmt::format("the {} has none", name);
    };
    out.push_back(describe(x, a_name) + ", " + describe(y, b_name));
  };
  optional_byte(&Dialect::escape, "takes as an escape inside quoted fields the byte");
  optional_byte(&Dialect::comment, "skips as comments the lines that start with");
  return out;
}

}  // namespace pelk::csv
