#pragma once
// The CSV data source: a reader of Pelk's CSV dialect that reports, per field,
// whether a quote opened it, and the validation pass that checks a whole file
// against the table description.
//
// Dialect: fields separated by one delimiter byte; the double quote opens a
// quoted section at the start of a field (elsewhere it is an ordinary byte);
// inside a quoted section an optional escape byte makes the next byte literal
// and, when enabled, two quotes stand for one; bytes after a closing quote up
// to the delimiter belong to the same field. A record ends at "\n", "\r" or
// "\r\n" outside quotes, or at the end of the input (an unclosed quote ends
// there too). A UTF-8 byte-order mark at the very start is skipped. Lines that
// start with the comment byte, and empty lines, are skipped between records.
// The first record is the header: it is read but never returned as data.
// Fields are not trimmed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelk/config.h"
#include "pelk/error.h"
#include "pelk/errors.h"
#include "pelk/input_file.h"
#include "pelk/types.h"
#include "pelk/value.h"

namespace pelk::csv {

// Input is read through a buffer of this size: large enough that the read
// system calls cost little next to parsing what they return.
inline constexpr std::size_t kBufferSize = 128 * 1024;
// Field bytes of one record are limited so that offsets fit in 32 bits.
inline constexpr std::size_t kMaxRecordBytes = 0xFFFF'FFFF;

struct Dialect {
  char delimiter = ',';
  bool double_quote = true;        // "" inside a quoted section stands for "
  std::optional<char> escape;      // inside quoted sections: the next byte is literal
  std::optional<char> comment;     // a line starting with it is skipped
  bool check_field_count = false;  // a data record with another count than the header's is an error
  // A record with more field bytes ends the input with RecordTooLarge.
  std::size_t max_record_bytes = kDefaultMaxRecordBytes;

  friend bool operator==(const Dialect&, const Dialect&) = default;
};

// The loader's reader: the configured delimiter, quote doubling, escape and
// comment bytes; no field count check.
[[nodiscard]] Dialect loader_dialect(const CsvDataSource& settings);
// The validation reader: comma, doubled quotes, no escape, no comment, and the
// field count of every data record must equal the header's.
[[nodiscard]] Dialect validation_dialect(std::size_t max_record_bytes = kDefaultMaxRecordBytes);

struct Position {
  std::uint64_t byte = 0;    // offset of the record's first byte in the input
  std::uint64_t line = 0;    // line on which the record starts, from 1
  std::uint64_t record = 0;  // the header is record 0; data records count from 1

  friend bool operator==(const Position&, const Position&) = default;
};

// One CSV record: the unquoted, unescaped bytes of its fields in order, the
// begin and end offset of each field in them, one quoted flag per field and
// the record's position. Views handed out live until the record is next
// written.
//
// Between two fields the stored bytes may hold bytes of neither: the reader
// copies runs of unquoted fields from its input a block at a time, the
// delimiters with them, rather than field by field.
//
// A record is meant to be reused: reading into it keeps its buffers, so once
// they have grown, reading allocates nothing. Records are moved or swapped,
// never copied implicitly; `assign` copies into existing buffers.
class CsvRecord {
 public:
  CsvRecord() = default;
  CsvRecord(CsvRecord&&) noexcept = default;
  CsvRecord& operator=(CsvRecord&&) noexcept = default;
  CsvRecord(const CsvRecord&) = delete;
  CsvRecord& operator=(const CsvRecord&) = delete;

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // REQUIRES: i < size().
  [[nodiscard]] std::string_view field(std::size_t i) const {
    const Extent e = extents_[i];
    return {data_.get() + e.begin, e.end - e.begin};
  }
  // True when a quote opened a quoted section in field i (so `""` is an empty
  // text, and nothing between two delimiters is not). REQUIRES: i < size().
  [[nodiscard]] bool quoted(std::size_t i) const { return quoted_[i] != 0; }
  // The stored bytes that the fields are views into (see above).
  [[nodiscard]] std::string_view bytes() const { return {data_.get(), size_}; }
  [[nodiscard]] const Position& position() const { return position_; }

  // Empties the record, keeping its buffers.
  void clear() {
    size_ = 0;
    count_ = 0;
    position_ = {};
  }
  // Appends a field (for building records by hand).
  void push_field(std::string_view bytes, bool quoted);
  void set_position(const Position& position) { position_ = position; }
  // Makes this record a copy of `other`, reusing this record's buffers.
  void assign(const CsvRecord& other);
  void swap(CsvRecord& other) noexcept;
  // The fields as owned strings, for error values that outlive the record.
  [[nodiscard]] RecordCopy copy() const;

 private:
  friend class Reader;
  [[nodiscard]] std::size_t room() const { return capacity_ - size_; }
  void reserve_bytes(std::size_t capacity);
  // Ends the field that began at offset `begin` where the bytes now end (a
  // record whose bytes were dropped may have begun it further on).
  void end_field(std::size_t begin, bool quoted) {
    if (count_ == extents_.size()) grow_fields();
    extents_[count_] = {static_cast<std::uint32_t>(std::min(begin, size_)), static_cast<std::uint32_t>(size_)};
    quoted_[count_] = quoted ? 1 : 0;
    ++count_;
  }
  void grow_fields();

  // A field's bytes: [begin, end) of data_.
  struct Extent {
    std::uint32_t begin;
    std::uint32_t end;
  };

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // The first count_ entries are the record's; the rest is room.
  std::vector<Extent> extents_;
  std::vector<std::uint8_t> quoted_;
  std::size_t count_ = 0;
  Position position_;
};

inline void swap(CsvRecord& a, CsvRecord& b) noexcept { a.swap(b); }

// Sizes of a reader; other values than the defaults are for tests.
struct ReaderOptions {
  std::size_t buffer_size = kBufferSize;           // at least 4
  std::size_t max_record_bytes = kMaxRecordBytes;  // the dialect's limit, if lower, applies
};

// Reads CSV records from a file descriptor through a buffer of kBufferSize
// bytes. Single-threaded; movable.
//
// Errors that end the input (ends_input): an I/O failure, a record larger
// than the limit (found once the reader passes the limit, at most a buffer
// further on), a NUL byte (where it stands) and a record cut short inside a
// quoted section; this and every later read return them. A data record that
// is not valid UTF-8 or has the wrong field count (when checked) is an error
// of its own; the next read continues with the following record. So the
// cost of reading any input is linear in its bytes, and a record holds at
// most the limit.
class Reader {
 public:
  using Options = ReaderOptions;

  // Opens `path` for reading. Fails with the operating system's error.
  [[nodiscard]] static std::expected<Reader, IoError> open(const std::filesystem::path& path,
                                                           const Dialect& dialect, Options options = {});
  // Reads standard input (which it does not close).
  [[nodiscard]] static Reader standard_input(const Dialect& dialect, Options options = {});
  // Reads `fd` and closes it when done.
  [[nodiscard]] static Reader adopt(int fd, const Dialect& dialect, Options options = {});
  // Reads `file` from its first byte at an offset of its own, whatever other
  // readers of the same file do. REQUIRES: `file` outlives the reader.
  [[nodiscard]] static Reader over(const InputFile& file, const Dialect& dialect, Options options = {});

  // Every byte read from the input is handed to `observer`, in input order,
  // a buffer at a time (for a digest of the whole input). REQUIRES: set
  // before the first read.
  using ByteObserver = std::function<void(std::span<const unsigned char>)>;
  void observe_input(ByteObserver observer) { observer_ = std::move(observer); }

  // Reads the next data record into `record`, reusing its buffers. Returns
  // true when a record was read, false at the end of the input. The first call
  // reads the header before the first data record. After an error the record's
  // contents are unspecified.
  [[nodiscard]] std::expected<bool, ReadError> read(CsvRecord& record);

  // Reads the header alone, if no read came before, and returns header():
  // for a look at a file's first line that reads nothing further.
  [[nodiscard]] std::expected<const CsvRecord*, ReadError> first_record();

  // The header, once the first read has returned; nullptr before that and for
  // an empty input. Its bytes are not checked for UTF-8.
  [[nodiscard]] const CsvRecord* header() const { return has_header_ ? &header_ : nullptr; }
  [[nodiscard]] const Dialect& dialect() const { return dialect_; }

  // How often the escape byte took effect inside a quoted section, plus the
  // comment lines skipped, so far: while both are 0, a reader of another
  // dialect that differs only in those two bytes read the same records.
  [[nodiscard]] std::uint64_t dialect_effects() const { return dialect_effects_; }

 private:
  class Fd {
   public:
    Fd(int fd, bool owned, bool positional = false) : fd_(fd), owned_(owned), positional_(positional) {}
    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), owned_(other.owned_), positional_(other.positional_),
          offset_(other.offset_) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    [[nodiscard]] int get() const { return fd_; }
    // read(2), or pread(2) at the reader's own offset.
    [[nodiscard]] ssize_t read(unsigned char* into, std::size_t n);

   private:
    int fd_;
    bool owned_;
    bool positional_;
    std::uint64_t offset_ = 0;
  };
  enum class Stop : std::uint8_t { kDelimiter, kCr, kLf, kEnd };

  Reader(Fd fd, const Dialect& dialect, Options options);

  [[nodiscard]] std::expected<bool, ReadError> read_header();
  [[nodiscard]] std::expected<bool, ReadError> next(CsvRecord& record);
  [[nodiscard]] std::expected<bool, ReadError> check(CsvRecord& record) const;
  bool skip_to_record();
  void skip_line();
  template <bool kQuoted>
  bool copy_plain(CsvRecord& record);
  Stop fast_fields(CsvRecord& record);
  Stop read_unquoted(CsvRecord& record);
  bool read_quoted(CsvRecord& record);
  void append(CsvRecord& record, unsigned char c);
  void grow(CsvRecord& record);
  [[nodiscard]] std::size_t room(const CsvRecord& record) const;
  void count_line_end(unsigned char c);
  bool fill();
  void stop_at_nul();
  void skip_byte_order_mark();
  // One read of the input into `into`, shown to the observer; as read(2).
  ssize_t read_input(unsigned char* into, std::size_t n);

  Fd fd_;
  ByteObserver observer_;
  Dialect dialect_;
  Options options_;
  std::array<std::uint8_t, 256> unquoted_class_{};
  std::array<std::uint8_t, 256> quoted_class_{};
  // The non-plain bytes of each table.
  std::array<unsigned char, 3> unquoted_specials_{};
  std::array<unsigned char, 4> quoted_specials_{};
  std::array<unsigned char, 4> fast_specials_{};  // the unquoted ones and the quote
  bool quote_opens_ = true;  // false when the quote is the delimiter
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t pos_ = 0;           // next byte in buf_
  std::size_t len_ = 0;           // valid bytes in buf_
  std::uint64_t buf_offset_ = 0;  // input offset of buf_[0]
  unsigned char before_buf_ = 0;  // the input byte just before buf_[0]
  bool eof_ = false;
  std::optional<std::uint64_t> nul_byte_;  // input offset of a NUL byte at buf_[len_]
  std::optional<ReadError> failed_;
  std::uint64_t line_ = 1;
  std::uint64_t next_index_ = 0;
  bool discarding_ = false;  // the current record outgrew max_record_bytes
  std::size_t between_ = 0;  // stored bytes of the current record outside its fields
  unsigned seen_bits_ = 0;   // 0x80 set when the current record may hold a non-ASCII byte
  bool started_ = false;
  bool has_header_ = false;
  std::uint64_t dialect_effects_ = 0;
  CsvRecord header_;
};

// True for the read errors after which a reader returns nothing more.
[[nodiscard]] bool ends_input(const ReadError& error);

// Why a validation did not succeed: the file could not be opened (nothing was
// logged), or records failed the checks (each problem was logged).
using ValidateError = std::variant<IoError, ValidationError>;

// The columns (indexes into the table description) whose values a
// validation pass sums up besides checking them.
struct SummaryColumns {
  std::optional<std::size_t> instance;  // its text in the first record; whether every record has the same
  std::optional<std::size_t> time;      // a timestamp column: earliest and latest value
};

// True when `header`, the first record of a file, reads as a data row of
// `columns`: as many fields as columns, and the time column of `summarise`
// (required for this answer) parses to a value with its column's format. A
// file with such a first line has lost its header line, and with it a row.
[[nodiscard]] bool header_reads_as_data(const CsvRecord& header, std::span<const FieldDescription> columns,
                                        const SummaryColumns& summarise);

// The same for the first line of `file` read with `dialect`, reading no
// further than that line.
[[nodiscard]] bool first_line_reads_as_data(const InputFile& file, const Dialect& dialect,
                                            std::span<const FieldDescription> columns,
                                            const SummaryColumns& summarise);

// What a validation pass learnt about the file it read. `records`, `bytes` and
// `digest` always hold; the rest describes the file only when it is valid.
struct FileSummary {
  std::uint64_t records = 0;  // data records read, with or without problems
  std::uint64_t bytes = 0;    // bytes read: the whole file as the pass saw it
  std::string digest;         // XXH3-128 of those bytes: 32 lower-case hex digits, most significant first
  std::optional<std::string> instance;  // the first record's text in the instance column
  bool one_instance = true;             // every record holds that same text there
  // Earliest and latest non-NULL value of the time column, in the server's
  // form: microseconds since 2000-01-01 00:00:00.
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> latest;
};

// Folds one record's text in the instance column (nullopt: the record has
// no such field) into `summary`'s instance and one_instance: the first text
// is kept, later ones only compared.
void note_instance(std::optional<std::string_view> text, FileSummary& summary);
// Folds one non-NULL value of the time column into earliest and latest.
void note_time(std::int64_t micros, FileSummary& summary);
// Folds the instance and time facts of `part` (a summary of other records of
// the same file) into `summary`.
void merge_rows(FileSummary& summary, const FileSummary& part);

// The problems a validation found in one file, as it logs them. Problems are
// kept with the index of the record they belong to (an I/O failure, which
// ends the file, after every record), so that the parts of a file checked
// on several threads can be put back in file order; only the first
// kLoggedProblems in file order are kept as text, the rest are counted.
class FileProblems {
 public:
  static constexpr std::uint32_t kLoggedProblems = 100;
  static constexpr std::uint64_t kAfterEveryRecord = ~std::uint64_t{0};

  // REQUIRES: the records of one adder are added in file order.
  void add(std::uint64_t record, const ErrorBase& problem);
  // Takes in the problems of `part` (another adder's, of the same file).
  void merge(FileProblems&& part);
  // Saturates: a count that wrapped to 0 would declare a broken file valid.
  [[nodiscard]] std::uint32_t count() const { return count_; }
  // Logs what a validation pass logs: each kept problem in file order at
  // ERROR under "pelk::data_source::csv", then how many more there were;
  // "CSV file is valid." at INFO when there are none.
  void log() const;

 private:
  struct Kept {
    std::uint64_t record;
    std::string report;
  };
  std::vector<Kept> kept_;
  std::uint32_t count_ = 0;
};

// The validation's checks of one data record: a field count that differs
// from the columns', then each field that does not parse for its column, in
// field order, each added to `problems` under the record's index; the facts
// of `summarise` noted in `summary`. Field i is parsed into values[i]
// (`values` holds one value per column, reused from record to record).
// True when the record has no problem.
bool check_record(const CsvRecord& record, std::span<const FieldDescription> columns,
                  const SummaryColumns& summarise, FileSummary& summary, FileProblems& problems,
                  std::span<std::optional<PgValue>> values);

// The record a read error belongs to, for FileProblems::add.
[[nodiscard]] std::uint64_t problem_record(const ReadError& error);

// What a validation learnt about one file: its summary and problems, and
// whether the records it read are those the validation reader would read
// (see Reader::dialect_effects).
struct FileCheck {
  FileSummary summary;
  FileProblems problems;
  bool read_as_validation = true;
  bool complete = false;  // read to its end (or to an I/O failure): the check covers the whole file
};

// True when `dialect` splits records and fields as the validation reader
// does as long as its escape and comment bytes take no effect
// (Reader::dialect_effects): the delimiter is the comma and two quotes stand
// for one.
[[nodiscard]] bool validation_compatible(const Dialect& dialect);

// A cheap look at a file before it is loaded, without the field parser for
// most records: bytes and digest, data records, the instance column's text in
// the first record and whether every record holds the same, and earliest and
// latest of a `timestamp` time column (fields in the usual form
// "YYYY-MM-DD HH:MM:SS[.ffffff]" are compared as text, the extremes and any
// other form parsed). Read with `dialect` as the loader reads. Answers only
// for what it can read this way: nullopt when a record quotes either column,
// or when the input cannot be read. A file with problems may get any answer;
// the load finds them.
[[nodiscard]] std::optional<FileSummary> scan(const InputFile& file, const Dialect& dialect,
                                             std::span<const FieldDescription> columns,
                                             const SummaryColumns& summarise);

// Reads the whole file with the validation reader and checks every data record
// against `columns` with the field parser. Logs each problem as an error
// report at ERROR under "pelk::data_source::csv" and, when there is none,
// "CSV file is valid." at INFO. An I/O failure while reading ends the pass and
// counts as one problem. `summary` is filled in either case. Allocates nothing
// per record.
[[nodiscard]] std::expected<void, ValidateError> validate(const InputFile& file,
                                                          std::span<const FieldDescription> columns,
                                                          const SummaryColumns& summarise, FileSummary& summary);
// The same, sooner on several cores: the records are first checked on the
// worker threads of `config` (its `threads` and `chunk_size`), the way the
// loader reads and parses them (pelk::check), and a file found clean there,
// with one instance, is valid. Only a file with a problem (or several
// instances) is read again by the pass above, which reports every problem in
// file order. The same summary and log lines either way.
[[nodiscard]] std::expected<void, ValidateError> validate(const InputFile& file,
                                                          std::span<const FieldDescription> columns,
                                                          const SummaryColumns& summarise, FileSummary& summary,
                                                          const Config& config);
// The same over a path, opened for this pass only.
[[nodiscard]] std::expected<void, ValidateError> validate(const std::filesystem::path& path,
                                                          std::span<const FieldDescription> columns);

// True when `bytes` are well-formed UTF-8 (as every data record's fields must
// be): no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence.
[[nodiscard]] bool valid_utf8(std::string_view bytes);

// The differences between two dialects that can change what a record holds
// (fields split elsewhere, bytes taken as escapes or quotes, lines skipped),
// one sentence each, naming `a_name` and `b_name`. Empty when none.
[[nodiscard]] std::vector<std::string> dialect_differences(const Dialect& a, std::string_view a_name,
                                                           const Dialect& b, std::string_view b_name);

}  // namespace pelk::csv
