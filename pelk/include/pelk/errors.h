#pragma once
// The catalogue of Pelk's error kinds: every kind, every variant with its
// fields. The messages are all in pelk/src/errors.cc.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelk/error.h"
#include "pelk/types.h"

namespace pelk {

// A copy of one CSV record, kept inside errors about it. Its diagnostic form
// is `CsvRecord(["a", "b"])`.
struct RecordCopy {
  std::vector<std::string> fields;
};
[[nodiscard]] std::string diagnostic(const RecordCopy& record);

#define PELK_VARIANT(Name) static constexpr std::string_view kName = #Name

// ---------------------------------------------------------------------------
namespace timestamp {
struct JulianDayOverflow { PELK_VARIANT(JulianDayOverflow); std::string message() const; };
struct TimestampMajorOverflow { PELK_VARIANT(TimestampMajorOverflow); std::string message() const; };
struct JustBarelyOverflow { PELK_VARIANT(JustBarelyOverflow); std::string message() const; };
struct JustOutOfRangeTimestamp { PELK_VARIANT(JustOutOfRangeTimestamp); std::string message() const; };
class Error final : public ErrorKind<JulianDayOverflow, TimestampMajorOverflow, JustBarelyOverflow,
                                     JustOutOfRangeTimestamp> {
  using ErrorKind::ErrorKind;
};
}  // namespace timestamp

// ---------------------------------------------------------------------------
// The date/time reader's own error: why a text does not give a value in the
// column's strftime-style format.
namespace datetime {
struct OutOfRange { PELK_VARIANT(OutOfRange); std::string message() const; };
struct Impossible { PELK_VARIANT(Impossible); std::string message() const; };
struct NotEnough { PELK_VARIANT(NotEnough); std::string message() const; };
struct Invalid { PELK_VARIANT(Invalid); std::string message() const; };
struct TooShort { PELK_VARIANT(TooShort); std::string message() const; };
struct TooLong { PELK_VARIANT(TooLong); std::string message() const; };
struct BadFormat {
  PELK_VARIANT(BadFormat);
  std::string format;
  std::string message() const;
  void fields(FieldWriter& w) const { w("format", format); }
};
class ReadError final
    : public ErrorKind<OutOfRange, Impossible, NotEnough, Invalid, TooShort, TooLong, BadFormat> {
  using ErrorKind::ErrorKind;
};
}  // namespace datetime

// ---------------------------------------------------------------------------
namespace numeric {
struct InvalidSyntax {
  PELK_VARIANT(InvalidSyntax);
  std::string text;
  std::string message() const;
  void fields(FieldWriter& w) const { w("text", text); }
};
struct ParseExponent {
  PELK_VARIANT(ParseExponent);
  std::string text;
  Cause source;  // the integer reader's error
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("text", text);
    w("source", source);
  }
};
struct ValueOverflows {
  PELK_VARIANT(ValueOverflows);
  std::string value;
  std::string message() const;
  void fields(FieldWriter& w) const { w("value", value); }
};
struct NumericFieldOverflow {
  PELK_VARIANT(NumericFieldOverflow);
  std::uint32_t precision = 0;
  std::uint32_t scale = 0;
  std::int64_t max_digits = 0;  // digits allowed before the decimal point
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("precision", precision);
    w("scale", scale);
    w("max_digits", max_digits);
  }
};
struct DScaleTooBig {
  PELK_VARIANT(DScaleTooBig);
  std::string value;
  std::string message() const;
  void fields(FieldWriter& w) const { w("value", value); }
};
struct DScaleTooSmall {
  PELK_VARIANT(DScaleTooSmall);
  std::string value;
  std::string message() const;
  void fields(FieldWriter& w) const { w("value", value); }
};
struct WeightTooBig {
  PELK_VARIANT(WeightTooBig);
  std::string value;
  std::string message() const;
  void fields(FieldWriter& w) const { w("value", value); }
};
struct WeightTooSmall {
  PELK_VARIANT(WeightTooSmall);
  std::string value;
  std::string message() const;
  void fields(FieldWriter& w) const { w("value", value); }
};
class Error final : public ErrorKind<InvalidSyntax, ParseExponent, ValueOverflows, NumericFieldOverflow,
                                     DScaleTooBig, DScaleTooSmall, WeightTooBig, WeightTooSmall> {
  using ErrorKind::ErrorKind;
};
}  // namespace numeric

// ---------------------------------------------------------------------------
namespace types {
struct ParseValue {
  PELK_VARIANT(ParseValue);
  std::string value;
  PgType pgtype;
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("value", value);
    w.raw("pgtype", diagnostic(pgtype));
    w("source", source);
  }
};
struct UnsupportedBoolIdentifier {
  PELK_VARIANT(UnsupportedBoolIdentifier);
  std::string identifier;
  std::string message() const;
  void fields(FieldWriter& w) const { w("identifier", identifier); }
};
struct PgTypeParse {
  PELK_VARIANT(PgTypeParse);
  std::string value;
  std::string error;  // the reason; not part of the message
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("value", value);
    w("error", error);
  }
};
class Error final : public ErrorKind<ParseValue, UnsupportedBoolIdentifier, PgTypeParse> {
  using ErrorKind::ErrorKind;
};

// Cause of a character column value that is too long.
struct TooManyChars {
  PELK_VARIANT(TooManyChars);
  std::uint64_t maximal = 0;
  std::uint64_t detected = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("maximal", maximal);
    w("detected", detected);
  }
};
class CharLengthError final : public ErrorKind<TooManyChars> {
  using ErrorKind::ErrorKind;
};
}  // namespace types

// ---------------------------------------------------------------------------
struct UnexpectedNull {
  PELK_VARIANT(UnexpectedNull);
  std::string column_name;
  std::string message() const;
  void fields(FieldWriter& w) const { w("column_name", column_name); }
};
struct ParseFieldValue {
  PELK_VARIANT(ParseFieldValue);
  Cause source;  // types::Error
  std::string field;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("source", source);
    w("field", field);
  }
};
class ParseError final : public ErrorKind<UnexpectedNull, ParseFieldValue> {
  using ErrorKind::ErrorKind;
};

struct TupleLengthMismatch {
  PELK_VARIANT(TupleLengthMismatch);
  std::uint64_t expected = 0;
  std::uint64_t detected = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("expected", expected);
    w("detected", detected);
  }
};
struct ParseField {
  PELK_VARIANT(ParseField);
  Cause source;  // ParseError
  std::uint64_t column = 0;
  std::optional<std::uint64_t> line;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("source", source);
    w("column", column);
    w("line", line);
  }
};
class LoadError final : public ErrorKind<TupleLengthMismatch, ParseField> {
  using ErrorKind::ErrorKind;
};

// ---------------------------------------------------------------------------
namespace page {
// The block verification error of the checksum step. Three of its texts come
// from the message catalogue (see messages.h).
struct BlockVersionMismatch { PELK_VARIANT(BlockVersionMismatch); std::string message() const; };
struct MismatchBlockChecksum {
  PELK_VARIANT(MismatchBlockChecksum);
  std::uint16_t old_checksum = 0;
  std::uint16_t new_checksum = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("old_checksum", old_checksum);
    w("new_checksum", new_checksum);
  }
};
struct NewPage { PELK_VARIANT(NewPage); std::string message() const; };
struct WDError { PELK_VARIANT(WDError); std::string message() const; };
struct UnexpectedError { PELK_VARIANT(UnexpectedError); std::string message() const; };
class BlockError final
    : public ErrorKind<BlockVersionMismatch, MismatchBlockChecksum, NewPage, WDError, UnexpectedError> {
  using ErrorKind::ErrorKind;
};

struct NoFreeSpace { PELK_VARIANT(NoFreeSpace); std::string message() const; };
struct ToastRequired { PELK_VARIANT(ToastRequired); std::string message() const; };
struct ChecksumCalculation {
  PELK_VARIANT(ChecksumCalculation);
  Cause source;  // BlockError
  std::string message() const;
  void fields(FieldWriter& w) const { w("source", source); }
};
class Error final : public ErrorKind<NoFreeSpace, ToastRequired, ChecksumCalculation> {
  using ErrorKind::ErrorKind;
};
}  // namespace page

// ---------------------------------------------------------------------------
namespace lob {
struct OutOfFreeLobOids { PELK_VARIANT(OutOfFreeLobOids); std::string message() const; };
struct LobOidGeneratorAbsent { PELK_VARIANT(LobOidGeneratorAbsent); std::string message() const; };
struct OpenFreeOidsFile {
  PELK_VARIANT(OpenFreeOidsFile);
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const { w("source", source); }
};
struct ParseFreeLobOidsConf {
  PELK_VARIANT(ParseFreeLobOidsConf);
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const { w("source", source); }
};
struct ReadFreeLobOidsConf {
  PELK_VARIANT(ReadFreeLobOidsConf);
  Cause source;
  std::string message() const;
  void fields(FieldWriter& w) const { w("source", source); }
};
struct UnsupportedLobValueType {
  PELK_VARIANT(UnsupportedLobValueType);
  std::string value;  // the parsed value in its diagnostic form
  std::string message() const;
  void fields(FieldWriter& w) const { w.raw("value", value); }
};
class Error final : public ErrorKind<OutOfFreeLobOids, LobOidGeneratorAbsent, OpenFreeOidsFile,
                                     ParseFreeLobOidsConf, ReadFreeLobOidsConf, UnsupportedLobValueType> {
  using ErrorKind::ErrorKind;
};
}  // namespace lob

// ---------------------------------------------------------------------------
namespace page_generator {
#define PELK_RECORD_VARIANT(Name)                   \
  struct Name {                                     \
    PELK_VARIANT(Name);                             \
    RecordCopy data;                                \
    Cause source;                                   \
    std::string message() const;                    \
    void fields(FieldWriter& w) const {             \
      w.raw("data", diagnostic(data));              \
      w("source", source);                          \
    }                                               \
  }
#define PELK_SOURCE_VARIANT(Name)                   \
  struct Name {                                     \
    PELK_VARIANT(Name);                             \
    Cause source;                                   \
    std::string message() const;                    \
    void fields(FieldWriter& w) const { w("source", source); } \
  }
#define PELK_PATH_VARIANT(Name)                     \
  struct Name {                                     \
    PELK_VARIANT(Name);                             \
    std::string path;                               \
    Cause source;                                   \
    std::string message() const;                    \
    void fields(FieldWriter& w) const {             \
      w("path", path);                              \
      w("source", source);                          \
    }                                               \
  }

PELK_SOURCE_VARIANT(LoadRawTuple);
PELK_RECORD_VARIANT(TupleInsert);
PELK_RECORD_VARIANT(TupleInsertRetry);
PELK_RECORD_VARIANT(ToastTupleInsert);
PELK_SOURCE_VARIANT(LobTupleInsert);
PELK_RECORD_VARIANT(ToastTupleInsertRetry);
PELK_RECORD_VARIANT(ChunkTupleInsert);
PELK_RECORD_VARIANT(ChunkTupleInsertRetry);
PELK_SOURCE_VARIANT(SpawnThread);
PELK_SOURCE_VARIANT(PassRawPage);
PELK_SOURCE_VARIANT(PassChunkBuffer);
PELK_PATH_VARIANT(WritePage);
PELK_PATH_VARIANT(CreateFile);
PELK_SOURCE_VARIANT(ParseRow);
PELK_SOURCE_VARIANT(LobPageNumberOverflow);
PELK_SOURCE_VARIANT(OutOfFreeLobOids);
struct ToastRequired { PELK_VARIANT(ToastRequired); std::string message() const; };
PELK_SOURCE_VARIANT(PageInitialize);
// A written segment file (or its directory) could not be forced to stable
// storage at the end of a load.
PELK_PATH_VARIANT(SyncFile);
// The caller asked the load to stop (LoadStats::stop) before its end.
struct LoadStopped { PELK_VARIANT(LoadStopped); std::string message() const; };

#undef PELK_RECORD_VARIANT
#undef PELK_PATH_VARIANT

class Error final
    : public ErrorKind<LoadRawTuple, TupleInsert, TupleInsertRetry, ToastTupleInsert, LobTupleInsert,
                       ToastTupleInsertRetry, ChunkTupleInsert, ChunkTupleInsertRetry, SpawnThread,
                       PassRawPage, PassChunkBuffer, WritePage, CreateFile, ParseRow, LobPageNumberOverflow,
                       OutOfFreeLobOids, ToastRequired, PageInitialize, SyncFile, LoadStopped> {
  using ErrorKind::ErrorKind;
};
}  // namespace page_generator

// ---------------------------------------------------------------------------
// The top-level error of the library.
namespace top {
PELK_SOURCE_VARIANT(OpenTableFile);
struct ReadCfg {
  PELK_VARIANT(ReadCfg);
  Cause source;
  std::string path;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("source", source);
    w("path", path);
  }
};
struct ParseConfig {
  PELK_VARIANT(ParseConfig);
  Cause source;
  std::string query;  // the whole configuration text
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("source", source);
    w("query", query);
  }
};
PELK_SOURCE_VARIANT(CreatePage);
struct SettingsNotFound {
  PELK_VARIANT(SettingsNotFound);
  std::string data_source;
  std::string message() const;
  void fields(FieldWriter& w) const { w("data_source", data_source); }
};
PELK_SOURCE_VARIANT(DirectLoader);
PELK_SOURCE_VARIANT(CreateFreeLobOidsGenerator);
// A configuration value the loader cannot work with (threads or chunk_size of
// 0); names the key.
struct InvalidSetting {
  PELK_VARIANT(InvalidSetting);
  std::string key;
  std::string reason;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("key", key);
    w("reason", reason);
  }
};
}  // namespace top
#undef PELK_SOURCE_VARIANT

class Error final
    : public ErrorKind<top::OpenTableFile, top::ReadCfg, top::ParseConfig, top::CreatePage,
                       top::SettingsNotFound, top::DirectLoader, top::CreateFreeLobOidsGenerator,
                       top::InvalidSetting> {
  using ErrorKind::ErrorKind;
};

// ---------------------------------------------------------------------------
namespace csv {
// Errors of the CSV reader. Positions are those of the record concerned: its
// byte offset in the input, the line on which it starts (from 1) and its
// index (the header is record 0, so data records count from 1).

// The input could not be read; the line is where reading stopped.
struct ReadFailed {
  PELK_VARIANT(ReadFailed);
  Cause source;  // IoError
  std::uint64_t line = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("source", source);
    w("line", line);
  }
};
// A data record whose field bytes are not valid UTF-8.
struct InvalidUtf8 {
  PELK_VARIANT(InvalidUtf8);
  std::uint64_t byte = 0;
  std::uint64_t line = 0;
  std::uint64_t record = 0;
  std::uint64_t column = 0;  // the first field that is not valid UTF-8
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("byte", byte);
    w("line", line);
    w("record", record);
    w("column", column);
  }
};
// A data record whose field count differs from the header's, when the reader
// checks counts.
struct FieldCountMismatch {
  PELK_VARIANT(FieldCountMismatch);
  std::uint64_t byte = 0;
  std::uint64_t line = 0;
  std::uint64_t record = 0;
  std::uint64_t expected = 0;  // the header's field count
  std::uint64_t found = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("byte", byte);
    w("line", line);
    w("record", record);
    w("expected", expected);
    w("found", found);
  }
};
// A record whose field bytes exceed the reader's limit (an unclosed quote,
// typically). It ends the input: nothing after it is read.
struct RecordTooLarge {
  PELK_VARIANT(RecordTooLarge);
  std::uint64_t byte = 0;
  std::uint64_t line = 0;
  std::uint64_t record = 0;
  std::uint64_t limit = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("byte", byte);
    w("line", line);
    w("record", record);
    w("limit", limit);
  }
};
// A NUL byte, which no text of the server can hold (a sparse or binary file,
// typically). It ends the input where it stands.
struct NulByte {
  PELK_VARIANT(NulByte);
  std::uint64_t byte = 0;  // offset of the NUL byte in the input
  std::uint64_t line = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("byte", byte);
    w("line", line);
  }
};
// A record in which the input ends inside a quoted section: a file cut short
// while it was written.
struct UnterminatedQuote {
  PELK_VARIANT(UnterminatedQuote);
  std::uint64_t byte = 0;
  std::uint64_t line = 0;
  std::uint64_t record = 0;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("byte", byte);
    w("line", line);
    w("record", record);
  }
};
// A file whose first line reads as a data row of the table: its header line
// is missing, and that first row would be taken for it.
struct MissingHeader {
  PELK_VARIANT(MissingHeader);
  std::uint64_t line = 0;
  std::string message() const;
  void fields(FieldWriter& w) const { w("line", line); }
};
class ReadError final
    : public ErrorKind<ReadFailed, InvalidUtf8, FieldCountMismatch, RecordTooLarge, NulByte, UnterminatedQuote,
                       MissingHeader> {
  using ErrorKind::ErrorKind;
};

// The result of a validation pass that found problems.
class ValidationError final : public ErrorBase {
 public:
  explicit ValidationError(std::uint32_t count) : count_(count) {}
  [[nodiscard]] std::uint32_t count() const { return count_; }
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;

 private:
  std::uint32_t count_;
};
}  // namespace csv

#undef PELK_VARIANT

}  // namespace pelk
