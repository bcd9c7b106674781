// Every message of Pelk's error kinds.
#include "pelk/errors.h"

#include <fmt/format.h>

#include "pelk/messages.h"

namespace pelk {

// Writes the fields in order, each quoted and escaped by debug_quote: the fields a and b give
// CsvRecord(["a", "b"]). An empty field shows as "" and a record without fields as CsvRecord([]),
// so the two can be told apart.
std::string diagnostic(const RecordCopy& record) {
  std::string out = "CsvRecord([";
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(record.fields[i]);
  }
  return out + "])";
}

namespace timestamp {
std::string JulianDayOverflow::message() const { return "Overflow in Julian-day routines"; }
std::string TimestampMajorOverflow::message() const { return "Timestamp major overflow"; }
std::string JustBarelyOverflow::message() const { return "Just-barely overflow"; }
std::string JustOutOfRangeTimestamp::message() const { return "Just-out-of-range timestamp"; }
}  // namespace timestamp

namespace datetime {
std::string OutOfRange::message() const { return "date or time field out of range"; }
std::string Impossible::message() const { return "date and time fields contradict each other"; }
std::string NotEnough::message() const { return "not enough fields for a complete date or time"; }
std::string Invalid::message() const { return "text does not match the date/time format"; }
std::string TooShort::message() const { return "text ends before the date/time format does"; }
std::string TooLong::message() const { return "text goes on after the date/time format ends"; }
// The format string goes between the quotes unchanged, without the escapes that debug_quote would
// add.
std::string BadFormat::message() const { return fmt::format("Unsupported date/time format \"{}\"", format); }
}  // namespace datetime

namespace numeric {
std::string InvalidSyntax::message() const { return fmt::format("invalid syntax \"{}\"", text); }
std::string ParseExponent::message() const { return fmt::format("Cannot parse exponent \"{}\"", text); }
std::string ValueOverflows::message() const { return "Value overflows numeric format " + value; }
std::string NumericFieldOverflow::message() const {
  // 10^0 is 1, so a max_digits of 0 is written as plain "1"; a max_digits of 3 gives "10^3".
  const std::string bound = max_digits != 0 ? fmt::format("10^{}", max_digits) : std::string("1");
  return fmt::format(
      "Numeric field overflow: A field with precision {}, scale {} must round to an absolute value "
      "less than {}.",
      precision, scale, bound);
}
std::string DScaleTooBig::message() const { return "Scale overflows for numeric format " + value; }
std::string DScaleTooSmall::message() const { return "Scale underlows for numeric format " + value; }
std::string WeightTooBig::message() const { return "Weight overflows for numeric format " + value; }
std::string WeightTooSmall::message() const { return "Weight underlows for numeric format " + value; }
}  // namespace numeric

namespace types {
// The type appears under the name that sql_name gives for pgtype, not as a number.
std::string ParseValue::message() const {
  return fmt::format("Cannot to parse \"{}\" as {}", value, sql_name(pgtype));
}
std::string UnsupportedBoolIdentifier::message() const {
  return fmt::format("Unsupported bool identifier: \"{}\"", identifier);
}
std::string PgTypeParse::message() const { return fmt::format("Cannot parse: \"{}\"", value); }
// Both counts are printed, the limit first: a maximal of 10 and a detected of 12 read "Maximal:
// 10. Detected: 12."
std::string TooManyChars::message() const {
  return fmt::format("Too many chars. Maximal: {}. Detected: {}.", maximal, detected);
}
}  // namespace types

std::string UnexpectedNull::message() const {
  return fmt::format("Unexpected NULL. Column name: '{}'", column_name);
}
// debug_quote supplies the surrounding quotes and escapes control characters, so a field with a
// line break in it still leaves the message on one line.
std::string ParseFieldValue::message() const { return "Failed parsing of field " + debug_quote(field); }
// The first number belongs to the source and the second to the tuple. check_record fills expected
// with the record's field count and detected with the table's column count, so 3 fields against 5
// columns read: Source ("3") and tuple ("5") lengths mismatch.
std::string TupleLengthMismatch::message() const {
  return fmt::format("Source (\"{}\") and tuple (\"{}\") lengths mismatch.", expected, detected);
}
std::string ParseField::message() const { return fmt::format("Line {}, row {}", column, line.value_or(0)); }

namespace page {
std::string BlockVersionMismatch::message() const { return "Possibly encrypted block"; }
// The wording comes from the message catalogue. new_checksum is passed under the name "calculated"
// and old_checksum under "contains"; swapping the two would turn the meaning of the message round.
std::string MismatchBlockChecksum::message() const {
  return catalogue_text("checksum_mismatch_err",
                        {{"calculated", std::to_string(new_checksum)}, {"contains", std::to_string(old_checksum)}});
}
// Looked up by key with no arguments, so the wording is not set here and the key has to stay in
// step with the catalogue.
std::string NewPage::message() const { return catalogue_text("new_page_reached"); }
std::string WDError::message() const { return "WDError"; }
std::string UnexpectedError::message() const { return catalogue_text("unexpected_err"); }
std::string NoFreeSpace::message() const { return "Not enough free space to fit the data"; }
std::string ToastRequired::message() const { return "Data is too large for the plain storage"; }
std::string ChecksumCalculation::message() const { return "Checksum calculation error"; }
}  // namespace page

namespace lob {
std::string OutOfFreeLobOids::message() const { return "Out of free lob oids"; }
std::string LobOidGeneratorAbsent::message() const { return "Lob Oid Generator not supplied"; }
std::string OpenFreeOidsFile::message() const { return "Could not open Free LOB Oids file"; }
std::string ParseFreeLobOidsConf::message() const { return "Could not read free LOB Oids config"; }
std::string ReadFreeLobOidsConf::message() const { return "Could not read Free LOB Oids config"; }
std::string UnsupportedLobValueType::message() const {
  return "Unsupported value type intedned for LOB: " + value;
}
}  // namespace lob

namespace page_generator {
namespace {
// Puts the whole record, as diagnostic() writes it, between two pieces of text. The fields are not
// shortened, so the message grows with the record.
std::string with_record(std::string_view before, const RecordCopy& data, std::string_view after) {
  return fmt::format("{}{}{}", before, diagnostic(data), after);
}
}  // namespace
std::string LoadRawTuple::message() const { return "Failed to load raw tuple"; }
// For a record with the fields a and b this reads: Failed to add data ('CsvRecord(["a", "b"])') to
// the RawPage.
std::string TupleInsert::message() const { return with_record("Failed to add data ('", data, "') to the RawPage."); }
// The word "new" is all that tells this message from that of TupleInsert. The toast and chunk
// pairs below differ in the same way, so keep it when rewording.
std::string TupleInsertRetry::message() const {
  return with_record("Failed to add data ('", data, "') to the new RawPage.");
}
std::string ToastTupleInsert::message() const {
  return with_record("Failed to add toast data ('", data, "') to the RawPage.");
}
// Carries no record text, unlike the tuple, toast and chunk messages around it.
std::string LobTupleInsert::message() const { return "Failed to add LOB tuple data to the RawPage."; }
std::string ToastTupleInsertRetry::message() const {
  return with_record("Failed to add toast data ('", data, "') to the new RawPage.");
}
std::string ChunkTupleInsert::message() const {
  return with_record("Failed to add data chunk ('", data, "') to the RawPage.");
}
std::string ChunkTupleInsertRetry::message() const {
  return with_record("Failed to add data chunk ('", data, "') to the new RawPage.");
}
std::string SpawnThread::message() const { return "Failed to spawn thread."; }
std::string PassRawPage::message() const { return "Failed to pass Ludra RawPage in writer internal channel."; }
std::string LoadStopped::message() const { return "The load was stopped before its end"; }
std::string PassChunkBuffer::message() const { return "Failed to pass `RecordChunk` in workers queue manager."; }
std::string WritePage::message() const { return "Failed to write page in file " + path; }
std::string CreateFile::message() const { return "Failed to create file " + path; }
std::string ParseRow::message() const { return "Failed to parse row"; }
std::string LobPageNumberOverflow::message() const { return "LOB chunk page number overflow"; }
// A separate type from lob::OutOfFreeLobOids with its own spelling of the text; a change to one
// does not reach the other.
std::string OutOfFreeLobOids::message() const { return "Out of free LOB oids"; }
// Not the same type as page::ToastRequired, which reports only that the data is too large for
// plain storage. This one names the absent toast table OID as the obstacle.
std::string ToastRequired::message() const { return "Toast required, but no toast table OID provided"; }
std::string PageInitialize::message() const { return "Unable to initialize data page"; }
std::string SyncFile::message() const { return "Failed to flush " + path + " to stable storage"; }
}  // namespace page_generator

namespace top {
std::string OpenTableFile::message() const { return "Failed to open table file"; }
std::string ReadCfg::message() const { return fmt::format("Read config \"{}\"", path); }
std::string ParseConfig::message() const { return fmt::format("Failed to read configuration file: '{}'", query); }
std::string CreatePage::message() const { return "Failed to create page"; }
// data_source opens the sentence, so it should be a name that reads well there: "CSV" gives "CSV
// settings not found, check configuration file".
std::string SettingsNotFound::message() const {
  return data_source + " settings not found, check configuration file";
}
std::string DirectLoader::message() const { return "Direct loader terminated with error"; }
std::string CreateFreeLobOidsGenerator::message() const { return "Failed to create LOB oids generator"; }
// reason follows the colon directly and reads best as a short phrase: the key "threads" with the
// reason "must be positive" gives: Invalid setting `threads`: must be positive.
std::string InvalidSetting::message() const { return fmt::format("Invalid setting `{}`: {}", key, reason); }
}  // namespace top

namespace csv {
// Has a line but no record number. problem_record has no branch for this kind, so as a read error
// it sorts under kAfterEveryRecord.
std::string ReadFailed::message() const { return fmt::format("Failed to read CSV input at line {}", line); }
// Gives the position in four ways. Of these, problem_record uses the record number to put the
// problem in file order.
std::string InvalidUtf8::message() const {
  return fmt::format("CSV record at line {} is not valid UTF-8 (column {}; record {}, byte offset {})", line,
                     column, record, byte);
}
// Compares a record with the header of its own file, whereas TupleLengthMismatch compares it with
// the table. A record of 4 fields under a header of 5 reads: has 4 field(s), but the header has 5.
std::string FieldCountMismatch::message() const {
  return fmt::format("CSV record at line {} has {} field(s), but the header has {} (record {}, byte offset {})",
                     line, found, expected, record, byte);
}
// The size shown is the limit that was passed, not the size of the record itself.
std::string RecordTooLarge::message() const {
  return fmt::format("CSV record at line {} is larger than {} bytes (record {}, byte offset {})", line, limit,
                     record, byte);
}
// Locates the byte by line and offset only. There is no record number to sort by, and
// problem_record has no branch for this kind.
std::string NulByte::message() const {
  return fmt::format("CSV input holds a NUL byte at line {} (byte offset {})", line, byte);
}
std::string UnterminatedQuote::message() const {
  return fmt::format("CSV record at line {} ends inside a quoted field: the file is truncated (record {}, byte offset {})",
                     line, record, byte);
}
// validate_with adds this as a problem of record 0 when the time field of the header parses as a
// value. The line is the header's own position.
std::string MissingHeader::message() const {
  return fmt::format("CSV header line is missing: line {} reads as a data row of the table", line);
}
// validate_with passes in FileProblems::count(), so the number includes problems beyond those
// logged one by one. That count stops at the 32-bit maximum, where it means "at least this many".
std::string ValidationError::message() const { return fmt::format("Total errors in csv file: '{}'", count_); }
// The doubled braces are fmt's escape for literal ones: a count of 3 gives ValidationError {
// count: 3 }.
std::string ValidationError::diagnostic() const { return fmt::format("ValidationError {{ count: {} }}", count_); }
}  // namespace csv

}  // namespace pelk
