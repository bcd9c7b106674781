// The CSV reader: a byte-level state machine over a buffered descriptor.
//
// Runs of ordinary bytes are copied straight into the record a block at a
// time, bounded by both the buffered input and the record's free room; a
// class table decides what each special byte (delimiter, line ends, quote,
// escape) does. Unquoted fields that lie wholly inside the buffer take a fast
// path that copies the input verbatim, delimiters included, and takes every
// field end of a block from the one scan of it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "data_source/csv/block_scanner.h"
#include "data_source/csv/utf8.h"
#include "pelk/csv.h"

namespace pelk::csv {
namespace {

// Byte classes of the two scanning tables; 0 is an ordinary byte.
enum : std::uint8_t { kPlain = 0, kDelimiter, kCr, kLf, kQuote, kEscape };

constexpr unsigned char kQuoteByte = '"';
constexpr std::size_t kMinBufferSize = 4;
constexpr std::size_t kMinRecordCapacity = 64;
// The fast path wants room for a block's worth of fields past the record's
// own: one allocation covers records of up to 16 fields.
constexpr std::size_t kMinFieldCapacity = 32;

}  // namespace

Dialect loader_dialect(const CsvDataSource& settings) {
  return Dialect{.delimiter = settings.delimiter,
                 .double_quote = settings.double_quote,
                 .escape = settings.escape,
                 .comment = settings.comment,
                 .check_field_count = false,
                 .max_record_bytes = settings.max_record_bytes};
}

Dialect validation_dialect(std::size_t max_record_bytes) {
  return Dialect{.delimiter = ',',
                 .double_quote = true,
                 .escape = {},
                 .comment = {},
                 .check_field_count = true,
                 .max_record_bytes = max_record_bytes};
}

bool ends_input(const ReadError& error) {
  return error.is<ReadFailed>() || error.is<RecordTooLarge>() || error.is<NulByte>() ||
         error.is<UnterminatedQuote>();
}

// ---------------------------------------------------------------------------
// CsvRecord

void CsvRecord::reserve_bytes(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void CsvRecord::grow_fields() {
  const std::size_t capacity = std::max(kMinFieldCapacity, 2 * extents_.size());
  extents_.resize(capacity);
  quoted_.resize(capacity);
}

void CsvRecord::push_field(std::string_view bytes, bool quoted) {
  if (room() < bytes.size()) reserve_bytes(std::max(size_ + bytes.size(), 2 * capacity_));
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  const std::size_t begin = size_;
  size_ += bytes.size();
  end_field(begin, quoted);
}

void CsvRecord::assign(const CsvRecord& other) {
  if (this == &other) return;
  size_ = 0;
  reserve_bytes(other.size_);
  if (other.size_ != 0) std::memcpy(data_.get(), other.data_.get(), other.size_);
  size_ = other.size_;
  if (extents_.size() < other.count_) {
    extents_.resize(other.count_);
    quoted_.resize(other.count_);
  }
  std::copy_n(other.extents_.begin(), other.count_, extents_.begin());
  std::copy_n(other.quoted_.begin(), other.count_, quoted_.begin());
  count_ = other.count_;
  position_ = other.position_;
}

void CsvRecord::swap(CsvRecord& other) noexcept {
  using std::swap;
  swap(data_, other.data_);
  swap(size_, other.size_);
  swap(capacity_, other.capacity_);
  swap(extents_, other.extents_);
  swap(quoted_, other.quoted_);
  swap(count_, other.count_);
  swap(position_, other.position_);
}

RecordCopy CsvRecord::copy() const {
  RecordCopy out;
  out.fields.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.fields.emplace_back(field(i));
  return out;
}

// ---------------------------------------------------------------------------
// Reader: construction and input

Reader::Fd& Reader::Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = other.owned_;
    positional_ = other.positional_;
    offset_ = other.offset_;
  }
  return *this;
}

ssize_t Reader::Fd::read(unsigned char* into, std::size_t n) {
  if (!positional_) return ::read(fd_, into, n);
  const ssize_t got = ::pread(fd_, into, n, static_cast<off_t>(offset_));
  if (got > 0) offset_ += static_cast<std::uint64_t>(got);
  return got;
}

Reader::Fd::~Fd() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Reader::Reader(Fd fd, const Dialect& dialect, Options options)
    : fd_(std::move(fd)), dialect_(dialect), options_(options) {
  options_.buffer_size = std::max(options_.buffer_size, kMinBufferSize);
  options_.max_record_bytes =
      std::clamp<std::size_t>(std::min(options_.max_record_bytes, dialect_.max_record_bytes), 1, kMaxRecordBytes);
  buf_ = std::make_unique_for_overwrite<unsigned char[]>(options_.buffer_size);

  // Later assignments win: outside quotes the delimiter beats line ends; inside
  // quotes the quote beats the escape byte (an escape equal to the quote would
  // never let a section close).
  unquoted_class_['\r'] = kCr;
  unquoted_class_['\n'] = kLf;
  unquoted_class_[static_cast<unsigned char>(dialect_.delimiter)] = kDelimiter;
  quoted_class_['\r'] = kCr;
  quoted_class_['\n'] = kLf;
  if (dialect_.escape) quoted_class_[static_cast<unsigned char>(*dialect_.escape)] = kEscape;
  quoted_class_[kQuoteByte] = kQuote;

  // The same sets as the tables' non-plain bytes, for the block scanner.
  unquoted_specials_ = {static_cast<unsigned char>(dialect_.delimiter), '\r', '\n'};
  const unsigned char escape = dialect_.escape ? static_cast<unsigned char>(*dialect_.escape) : kQuoteByte;
  quoted_specials_ = {kQuoteByte, escape, '\r', '\n'};
  quote_opens_ = unquoted_class_[kQuoteByte] == kPlain;
  fast_specials_ = {unquoted_specials_[0], '\r', '\n', quote_opens_ ? kQuoteByte : unquoted_specials_[0]};
}

std::expected<Reader, IoError> Reader::open(const std::filesystem::path& path, const Dialect& dialect,
                                            Options options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return Reader(Fd(fd, true), dialect, options);
}

Reader Reader::standard_input(const Dialect& dialect, Options options) {
  return Reader(Fd(STDIN_FILENO, false), dialect, options);
}

Reader Reader::adopt(int fd, const Dialect& dialect, Options options) {
  return Reader(Fd(fd, true), dialect, options);
}

Reader Reader::over(const InputFile& file, const Dialect& dialect, Options options) {
  return Reader(Fd(file.fd(), false, true), dialect, options);
}

ssize_t Reader::read_input(unsigned char* into, std::size_t n) {
  const ssize_t got = fd_.read(into, n);
  if (got > 0 && observer_) observer_({into, static_cast<std::size_t>(got)});
  return got;
}

// Ends the buffered input before its first NUL byte, if any: the next
// fill() fails there.
void Reader::stop_at_nul() {
  const void* nul = std::memchr(buf_.get(), 0, len_);
  if (nul == nullptr) return;
  len_ = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - buf_.get());
  nul_byte_ = buf_offset_ + len_;
}

// Replaces the buffered bytes with the next piece of input. Returns false at
// the end of the input, on failure (then `failed_` is set), and once the
// record being read has outgrown the limit (discarding_).
bool Reader::fill() {
  if (failed_ || discarding_) return false;
  if (nul_byte_) {
    failed_ = ReadError(NulByte{.byte = *nul_byte_, .line = line_});
    return false;
  }
  if (eof_) return false;
  if (len_ != 0) before_buf_ = buf_[len_ - 1];
  buf_offset_ += len_;
  pos_ = 0;
  len_ = 0;
  for (;;) {
    const ssize_t n = read_input(buf_.get(), options_.buffer_size);
    if (n > 0) {
      len_ = static_cast<std::size_t>(n);
      stop_at_nul();
      if (len_ != 0) return true;
      failed_ = ReadError(NulByte{.byte = *nul_byte_, .line = line_});
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    failed_ = ReadError(ReadFailed{.source = box(IoError::last()), .line = line_});
    return false;
  }
}

void Reader::skip_byte_order_mark() {
  static constexpr unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
  // A short read (a pipe) may deliver the mark in pieces.
  while (len_ < sizeof kMark) {
    const ssize_t n = read_input(buf_.get() + len_, options_.buffer_size - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      eof_ = true;
      break;
    } else if (errno != EINTR) {
      failed_ = ReadError(ReadFailed{.source = box(IoError::last()), .line = line_});
      return;
    }
  }
  stop_at_nul();
  if (len_ >= sizeof kMark && std::memcmp(buf_.get(), kMark, sizeof kMark) == 0) pos_ = sizeof kMark;
}

// ---------------------------------------------------------------------------
// Reader: the state machine

// Counts the line ended by `c`, the byte at pos_: "\r\n" is one line end.
void Reader::count_line_end(unsigned char c) {
  if (c == '\r') {
    ++line_;
  } else {
    const unsigned char before = pos_ != 0 ? buf_[pos_ - 1] : before_buf_;
    if (before != '\r') ++line_;
  }
}

// Skips empty lines, comment lines and the "\n" of a "\r\n" that ended the
// previous record. Returns false when the input ends first.
bool Reader::skip_to_record() {
  for (;;) {
    if (pos_ == len_ && !fill()) return false;
    const unsigned char c = buf_[pos_];
    if (c == '\r' || c == '\n') {
      count_line_end(c);
      ++pos_;
    } else if (dialect_.comment && c == static_cast<unsigned char>(*dialect_.comment)) {
      ++dialect_effects_;
      skip_line();
    } else {
      return true;
    }
  }
}

// Skips to the next line end, leaving it unread.
void Reader::skip_line() {
  for (;;) {
    if (pos_ == len_ && !fill()) return;
    const unsigned char* p = buf_.get() + pos_;
    const unsigned char* end = buf_.get() + len_;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    pos_ = static_cast<std::size_t>(p - buf_.get());
    if (p < end) return;
  }
}

// Makes room in the record. Past the size limit the record's bytes are
// dropped, and the input ends with the buffered bytes (fill). The limit counts the fields'
// bytes, not the delimiters kept between them; the stored bytes stay within
// kMaxRecordBytes as well, for their 32-bit offsets.
void Reader::grow(CsvRecord& record) {
  const std::size_t field_bytes = record.size_ - between_;
  if (discarding_ || field_bytes >= options_.max_record_bytes || record.capacity_ >= kMaxRecordBytes) {
    discarding_ = true;
    record.size_ = 0;
    between_ = 0;
    if (record.capacity_ == 0) record.reserve_bytes(1);
    return;
  }
  const std::size_t wanted = std::max(kMinRecordCapacity, 2 * record.capacity_);
  record.reserve_bytes(std::min({wanted, options_.max_record_bytes + between_, kMaxRecordBytes}));
}

// The bytes the record may take before grow() is due: within its buffer and
// within the size limit. A reused buffer may be larger than the limit (grown
// for the delimiters of a record before), so the buffer alone does not stop
// a record at the limit.
std::size_t Reader::room(const CsvRecord& record) const {
  return std::min(record.capacity_, options_.max_record_bytes + between_) - record.size_;
}

void Reader::append(CsvRecord& record, unsigned char c) {
  if (room(record) == 0) grow(record);
  record.data_[record.size_++] = static_cast<char>(c);
  seen_bits_ |= c;
}

// Copies the run of plain bytes at pos_ into the record, as far as both the
// buffer and the record's room allow. Returns true when it stopped at a
// special byte (left at pos_), false when the buffer ran out or the record
// had to grow.
template <bool kQuoted>
[[gnu::always_inline]] inline bool Reader::copy_plain(CsvRecord& record) {
  const std::uint8_t* cls = kQuoted ? quoted_class_.data() : unquoted_class_.data();
  auto scanner = [this] {
    if constexpr (kQuoted) {
      return BlockScanner(quoted_specials_);
    } else {
      return BlockScanner(unquoted_specials_);
    }
  }();
  using Scanner = decltype(scanner);
  const unsigned char* p = buf_.get() + pos_;
  const unsigned char* limit = p + std::min(len_ - pos_, room(record));
  char* out = record.data_.get() + record.size_;
  bool found = false;
  while (static_cast<std::size_t>(limit - p) >= Scanner::kSize) {
    const auto mask = scanner.copy(p, out);
    if (mask != 0) {
      const std::size_t n = Scanner::first(mask);
      p += n;
      out += n;
      found = true;
      break;
    }
    p += Scanner::kSize;
    out += Scanner::kSize;
  }
  if (scanner.saw_high_bit()) seen_bits_ |= 0x80;
  if (!found) {
    while (p < limit && cls[*p] == kPlain) {
      seen_bits_ |= *p;
      *out++ = static_cast<char>(*p++);
    }
  }
  record.size_ = static_cast<std::size_t>(out - record.data_.get());
  pos_ = static_cast<std::size_t>(p - buf_.get());
  if (pos_ == len_) return false;
  if (cls[*p] != kPlain) return true;
  grow(record);
  return false;
}

// The fast path for the common case: consumes whole unquoted fields, each up
// to its delimiter or line end, while they lie within the buffered input and
// the record has room. It copies the input verbatim a block at a time, so a
// record offset is a buffer offset plus a fixed shift and the delimiters stay
// between the fields (counted in between_); every delimiter or line end of a
// block's mask ends a field, and a quote in it stops the path where it opens
// a field. Returns kCr or kLf when it consumed the line end of the record,
// else kDelimiter: it stopped at the start of a field (quoted, or reaching
// past the buffer or the room) that the general path must read.
Reader::Stop Reader::fast_fields(CsvRecord& record) {
  using Scanner = BlockScanner<4>;
  const unsigned char* const buf = buf_.get();
  std::size_t begin = pos_;  // of the field being read, in buf_
  if (begin == len_ || (quote_opens_ && buf[begin] == kQuoteByte)) return Stop::kDelimiter;
  // A block ends at most kSize fields.
  while (record.extents_.size() - record.count_ < Scanner::kSize) record.grow_fields();
  Scanner scanner(fast_specials_);
  // Local copies: the block stores may alias any member as far as the
  // compiler can tell.
  char* const base = record.data_.get();
  CsvRecord::Extent* const extents = record.extents_.data();
  std::uint8_t* const quoted = record.quoted_.data();
  const std::size_t field_room = record.extents_.size() - Scanner::kSize;
  std::size_t count = record.count_;
  const std::size_t shift = record.size_ - pos_;  // modulo 2^64
  const std::size_t window = pos_ + std::min(len_ - pos_, room(record));
  const auto delimiter = static_cast<unsigned char>(dialect_.delimiter);
  std::size_t line_end = 0;
  unsigned char ender = 0;  // the line end byte that ended the record, if any
  bool more = true;
  for (std::size_t block = pos_; more && count <= field_room && window - block >= Scanner::kSize;
       block += Scanner::kSize) {
    for (auto mask = scanner.copy(buf + block, base + block + shift); mask != 0; mask = Scanner::rest(mask)) {
      const std::size_t at = block + Scanner::first(mask);
      const unsigned char c = buf[at];
      if (c == delimiter) {
        extents[count] = {static_cast<std::uint32_t>(begin + shift), static_cast<std::uint32_t>(at + shift)};
        quoted[count++] = 0;
        begin = at + 1;
      } else if (c == kQuoteByte) {
        if (at != begin) continue;  // inside an unquoted field, a quote is plain
        more = false;
        break;
      } else {
        extents[count] = {static_cast<std::uint32_t>(begin + shift), static_cast<std::uint32_t>(at + shift)};
        quoted[count++] = 0;
        ender = c;
        line_end = at;
        more = false;
        break;
      }
    }
  }
  if (scanner.saw_high_bit()) seen_bits_ |= 0x80;
  Stop stop = Stop::kDelimiter;
  if (ender == '\r') {
    ++line_;
    stop = Stop::kCr;
  } else if (ender == '\n') {
    const unsigned char before = line_end != 0 ? buf[line_end - 1] : before_buf_;
    if (before != '\r') ++line_;
    stop = Stop::kLf;
  }
  const bool ended = stop != Stop::kDelimiter;
  between_ += count - record.count_ - (ended ? 1 : 0);
  record.count_ = count;
  record.size_ = (ended ? line_end : begin) + shift;
  pos_ = ended ? line_end + 1 : begin;
  return stop;
}

// Copies bytes up to the delimiter or line end, which it consumes.
Reader::Stop Reader::read_unquoted(CsvRecord& record) {
  const std::uint8_t* cls = unquoted_class_.data();
  for (;;) {
    if (pos_ == len_ && !fill()) return Stop::kEnd;
    if (!copy_plain<false>(record)) continue;
    const unsigned char c = buf_[pos_];
    switch (cls[c]) {
      case kDelimiter:
        ++pos_;
        return Stop::kDelimiter;
      case kCr:
        count_line_end(c);
        ++pos_;
        return Stop::kCr;
      default:
        count_line_end(c);
        ++pos_;
        return Stop::kLf;
    }
  }
}

// Copies a quoted section, the opening quote already consumed, and consumes
// its closing quote. Returns false when the input ends inside it (or the
// reading stops there).
bool Reader::read_quoted(CsvRecord& record) {
  const std::uint8_t* cls = quoted_class_.data();
  for (;;) {
    if (pos_ == len_ && !fill()) return false;
    if (!copy_plain<true>(record)) continue;
    const unsigned char c = buf_[pos_];
    switch (cls[c]) {
      case kCr:
      case kLf:
        count_line_end(c);
        append(record, c);
        ++pos_;
        break;
      case kEscape: {
        ++dialect_effects_;
        ++pos_;
        if (pos_ == len_ && !fill()) return false;
        const unsigned char next = buf_[pos_];
        if (next == '\r' || next == '\n') count_line_end(next);
        append(record, next);
        ++pos_;
        break;
      }
      default:  // the quote
        ++pos_;
        if (!dialect_.double_quote) return true;
        if (pos_ == len_ && !fill()) return true;  // closed at the end of the input
        if (buf_[pos_] != kQuoteByte) return true;
        append(record, kQuoteByte);
        ++pos_;
        break;
    }
  }
}

// Reads the next record, header or data, without the data checks.
std::expected<bool, ReadError> Reader::next(CsvRecord& record) {
  record.clear();
  seen_bits_ = 0;
  between_ = 0;
  if (!skip_to_record()) {
    if (failed_) return std::unexpected(*failed_);
    return false;
  }
  record.position_ = Position{.byte = buf_offset_ + pos_, .line = line_, .record = next_index_++};
  bool cut = false;  // the input ended inside a quoted section
  for (;;) {
    if (fast_fields(record) != Stop::kDelimiter) break;
    const std::size_t begin = record.size_;
    bool quoted = false;
    Stop stop = Stop::kEnd;
    if (pos_ != len_ || fill()) {
      if (quote_opens_ && buf_[pos_] == kQuoteByte) {
        quoted = true;
        ++pos_;
        if (read_quoted(record)) {
          stop = read_unquoted(record);
        } else {
          cut = true;
        }
      } else {
        stop = read_unquoted(record);
      }
    }
    record.end_field(begin, quoted);
    if (stop != Stop::kDelimiter) break;
  }
  if (failed_) return std::unexpected(*failed_);
  const Position& at = record.position_;
  if (discarding_) {
    record.size_ = 0;
    std::fill_n(record.extents_.begin(), record.count_, CsvRecord::Extent{0, 0});
    failed_ = ReadError(RecordTooLarge{
        .byte = at.byte, .line = at.line, .record = at.record, .limit = options_.max_record_bytes});
    return std::unexpected(*failed_);
  }
  if (cut) {
    failed_ = ReadError(UnterminatedQuote{.byte = at.byte, .line = at.line, .record = at.record});
    return std::unexpected(*failed_);
  }
  return true;
}

// The checks of a data record: field count (when enabled) and UTF-8.
std::expected<bool, ReadError> Reader::check(CsvRecord& record) const {
  const Position& at = record.position_;
  if (dialect_.check_field_count && record.size() != header_.size()) {
    return std::unexpected(ReadError(FieldCountMismatch{.byte = at.byte,
                                                        .line = at.line,
                                                        .record = at.record,
                                                        .expected = header_.size(),
                                                        .found = record.size()}));
  }
  if ((seen_bits_ & 0x80) == 0) return true;
  // Each field on its own: a sequence cut by a delimiter is invalid even when
  // the concatenation happens to be well-formed.
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string_view f = record.field(i);
    if (!valid_utf8(f.data(), f.size())) {
      return std::unexpected(
          ReadError(InvalidUtf8{.byte = at.byte, .line = at.line, .record = at.record, .column = i}));
    }
  }
  return true;
}

std::expected<bool, ReadError> Reader::read_header() {
  started_ = true;
  skip_byte_order_mark();
  if (failed_) return std::unexpected(*failed_);
  auto header = next(header_);
  has_header_ = header && *header;
  return header;
}

std::expected<const CsvRecord*, ReadError> Reader::first_record() {
  if (!started_) {
    if (auto header = read_header(); !header) return std::unexpected(std::move(header.error()));
  }
  return header();
}

std::expected<bool, ReadError> Reader::read(CsvRecord& record) {
  if (failed_) return std::unexpected(*failed_);
  if (!started_) {
    auto header = read_header();
    if (!header || !*header) return header;
  }
  if (!has_header_) return false;
  auto got = next(record);
  if (!got || !*got) return got;
  return check(record);
}

}  // namespace pelk::csv
