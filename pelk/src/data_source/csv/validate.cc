// The validation pass: every record of a file checked against the table
// description before anything is loaded. It keeps nothing of the parsed
// values; it logs and counts the problems.
#include <algorithm>
#include <limits>

#include "pelk/csv.h"
#include "pelk/field.h"
#include "pelk/log.h"

namespace pelk::csv {
namespace {

constexpr std::string_view kTarget = "pelk::data_source::csv";

// Counts problems, not records. Saturates: a count that wrapped to 0 would
// declare a broken file valid.
class ProblemCounter {
 public:
  void report(const ErrorBase& problem) {
    if (log::enabled(log::Level::Error)) log::write(log::Level::Error, kTarget, error_report(problem));
    if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
  }
  [[nodiscard]] std::uint32_t count() const { return count_; }

 private:
  std::uint32_t count_ = 0;
};

// A record whose field count differs from the columns', then each field that
// does not parse for its column, in field order.
void check_record(const CsvRecord& record, std::span<const FieldDescription> columns,
                  ProblemCounter& problems) {
  if (record.size() != columns.size()) {
    problems.report(LoadError(TupleLengthMismatch{.expected = record.size(), .detected = columns.size()}));
  }
  const std::size_t checked = std::min(record.size(), columns.size());
  for (std::size_t i = 0; i < checked; ++i) {
    auto value = parse_field(record.field(i), record.quoted(i), columns[i]);
    if (!value) {
      problems.report(LoadError(
          ParseField{.source = box(std::move(value.error())), .column = i, .line = record.position().line}));
    }
  }
}

}  // namespace

std::expected<void, ValidateError> validate(const std::filesystem::path& path,
                                            std::span<const FieldDescription> columns) {
  auto reader = Reader::open(path, validation_dialect());
  if (!reader) return std::unexpected(ValidateError(reader.error()));
  ProblemCounter problems;
  CsvRecord record;
  for (;;) {
    auto got = reader->read(record);
    if (!got) {
      problems.report(got.error());
      // The reader repeats an I/O failure for ever; it ends the pass.
      if (got.error().is<ReadFailed>()) break;
      continue;
    }
    if (!*got) break;
    check_record(record, columns, problems);
  }
  if (problems.count() != 0) return std::unexpected(ValidateError(ValidationError(problems.count())));
  log::write(log::Level::Info, kTarget, "CSV file is valid.");
  return {};
}

}  // namespace pelk::csv
