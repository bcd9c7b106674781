#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "pelk/csv.h"

namespace {

using namespace pelk;
using namespace pelk::csv;

// A reader over `bytes`, through an in-memory file.
Reader reader_of(std::string_view bytes, const Dialect& dialect, ReaderOptions options = {}) {
  const int fd = ::memfd_create("csv", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return Reader::adopt(fd, dialect, options);
}

// Every data record as "line:field|field", a quoted field in <>, an error as
// "line!Variant" (line 0 for an I/O failure).
std::vector<std::string> read_all(Reader reader) {
  std::vector<std::string> out;
  CsvRecord record;
  for (;;) {
    auto got = reader.read(record);
    if (!got) {
      const ReadError& e = got.error();
      std::uint64_t line = 0;
      if (auto* u = e.get_if<InvalidUtf8>()) line = u->line;
      if (auto* c = e.get_if<FieldCountMismatch>()) line = c->line;
      if (auto* t = e.get_if<RecordTooLarge>()) line = t->line;
      if (auto* n = e.get_if<NulByte>()) line = n->line;
      if (auto* q = e.get_if<UnterminatedQuote>()) line = q->line;
      out.push_back(std::to_string(line) + "!" + std::string(e.name()));
      if (ends_input(e)) break;
      continue;
    }
    if (!*got) break;
    std::string text = std::to_string(record.position().line) + ":";
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i) text += '|';
      if (record.quoted(i)) {
        text.append("<").append(record.field(i)).append(">");
      } else {
        text.append(record.field(i));
      }
    }
    out.push_back(text);
  }
  return out;
}

Dialect loader_with(char delimiter, bool double_quote) {
  return loader_dialect(CsvDataSource{.delimiter = delimiter, .double_quote = double_quote});
}

struct Case {
  const char* name;
  std::string input;
  Dialect dialect;
  std::vector<std::string> expected;
};

std::vector<Case> dialect_cases() {
  const Dialect v = validation_dialect();
  const Dialect semi = loader_dialect(CsvDataSource{});  // ; no doubling, \ escape, # comment
  return {
      {"quoted flags", "h,i,j\n,\"\",x\n", v, {"2:|<>|x"}},
      {"quote opens only at field start", "h,i\na\"b\",\"c\"d\n", v, {"2:a\"b\"|<cd>"}},
      {"doubled quotes on", "h\n\"a\"\"b\"\n", v, {"2:<a\"b>"}},
      {"doubled quotes off", "h\n\"a\"\"b\"\n", loader_with(',', false), {"2:<a\"b\">"}},
      {"doubled quote at the end", "h\n\"a\"\"\"\n", v, {"2:<a\">"}},
      {"escape inside quotes", "h\n\"a\\\"b;c\";d\\e\n", semi, {"2:<a\"b;c>|d\\e"}},
      {"escaped line end", "h\n\"a\\\nb\";c\nd\n", semi, {"2:<a\nb>|c", "4:d"}},
      {"no escape in validation", "h,i\n\"a\\\",b\n", v, {"2:<a\\>|b"}},
      {"comment lines", "# c\nh\n#x;y\na;#b\n", semi, {"4:a|#b"}},
      {"no comment in validation", "h\n#x\n", v, {"2:#x"}},
      {"CR, LF and CRLF", "h\ra\rb\r\nc\nd", v, {"2:a", "3:b", "4:c", "5:d"}},
      {"empty lines skipped", "h\n\n\r\na\n\n", v, {"4:a"}},
      {"quoted field over lines",
       "h,i\n\"a\nb\",c\r\n\"x\r\ny\",z\nd,e\n",
       v,
       {"2:<a\nb>|c", "4:<x\r\ny>|z", "6:d|e"}},
      {"no trimming", "h,i\n a , \" b\" \n", v, {"2: a | \" b\" "}},
      {"trailing delimiter at end of input", "h,i\na,", v, {"2:a|"}},
      {"input ends inside a quoted field", "h\n\"ab\ncd", v, {"2!UnterminatedQuote"}},
      {"input ends after an escape byte", "h\na;\"b\\", semi, {"2!UnterminatedQuote"}},
      {"input ends after a closing quote", "h,i\nx,\"ab\"", v, {"2:x|<ab>"}},
      {"input ends inside a quoted header", "\"h", v, {"1!UnterminatedQuote"}},
      {"NUL byte in a field", std::string("h\na\nb\0c\nd\n", 9), v, {"2:a", "3!NulByte"}},
      {"NUL byte in the header", std::string("h\0\na\n", 5), v, {"1!NulByte"}},
      {"NUL byte only", std::string("\0", 1), v, {"1!NulByte"}},
      {"byte-order mark only at the start", "\xEF\xBB\xBFh\n\xEF\xBB\xBF\n", v, {"2:\xEF\xBB\xBF"}},
      {"header only", "h1,h2\n", v, {}},
      {"empty input", "", v, {}},
      {"field counts checked",
       "a,b\n1\n1,2,3\n1,2\n",
       v,
       {"2!FieldCountMismatch", "3!FieldCountMismatch", "4:1|2"}},
      {"field counts not checked", "a;b\n1\n1;2;3\n", semi, {"2:1", "3:1|2|3"}},
      {"invalid UTF-8 in a data line", "h\n\xFF\nok\n", v, {"2!InvalidUtf8", "3:ok"}},
      {"invalid UTF-8 in the header", "\xFF\na\n", v, {"2:a"}},
      {"UTF-8 sequence cut by a delimiter", "h,i\n\xC3,\xA9\n", v, {"2!InvalidUtf8"}},
      {"valid multi-byte text",
       "h,i\n\xC3\xA9,\xE6\x97\xA5\xF0\x9F\x98\x80\n",
       v,
       {"2:\xC3\xA9|\xE6\x97\xA5\xF0\x9F\x98\x80"}},
  };
}

TEST(CsvReader, DialectCases) {
  for (const Case& c : dialect_cases()) {
    EXPECT_EQ(read_all(reader_of(c.input, c.dialect)), c.expected) << c.name;
  }
}

// Every case read through tiny buffers gives the same records: each byte
// boundary of the state machine is crossed somewhere.
TEST(CsvReader, SameResultWithAnyBufferSize) {
  for (const Case& c : dialect_cases()) {
    for (std::size_t size = 4; size <= 12; ++size) {
      EXPECT_EQ(read_all(reader_of(c.input, c.dialect, {.buffer_size = size})), c.expected)
          << c.name << " with a buffer of " << size;
    }
  }
}

TEST(CsvReader, FieldAndCrlfAcrossTheBufferBoundary) {
  // Line 1 is the header; the first data line fills the buffer up to a field
  // that straddles offset 8192; the second ends with "\r" at 8191 + 8192.
  std::string input = "h,i\n";
  const std::string first_a(kBufferSize - input.size() - 3, 'a');
  input += first_a + ",bbbbbb\n";
  const std::string second_a(2 * kBufferSize - 1 - input.size(), 'c');
  input += second_a + "\r\nz,\"q\"\n";
  ASSERT_EQ(input[2 * kBufferSize - 1], '\r');
  EXPECT_EQ(read_all(reader_of(input, loader_with(',', true))),
            (std::vector<std::string>{"2:" + first_a + "|bbbbbb", "3:" + second_a, "4:z|<q>"}));
}

// Inputs dense in delimiters, so that one block holds several field ends:
// empty and one-byte fields, quotes at a field's start and inside it, CR, LF
// and CRLF, a two-byte UTF-8 sequence that a delimiter may cut.
std::vector<std::string> dense_inputs() {
  static constexpr std::string_view kBytes[] = {"a", "bc", ",", ",", ",", ";", "\"", "\r", "\n", "\r\n",
                                                "\xC3\xA9", "\xC3", " ", "defghijklmnopqrs"};
  std::mt19937 random(29);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kBytes) - 1);
  std::vector<std::string> inputs;
  for (int i = 0; i < 40; ++i) {
    std::string input = "h,i,j\n";
    while (input.size() < 400) input += kBytes[pick(random)];
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// A buffer smaller than a block keeps every field on the byte-wise path; the
// block-wise one must split the same records wherever the buffer and the
// record's room cut a block, and count the size limit in field bytes alone
// (its copy keeps the delimiters).
TEST(CsvReader, BlockWiseFieldsMatchTheByteWisePath) {
  const std::vector<Dialect> dialects = {validation_dialect(), loader_with(',', false),
                                         loader_dialect(CsvDataSource{})};
  for (const std::string& input : dense_inputs()) {
    for (const Dialect& dialect : dialects) {
      for (const std::size_t limit : {kMaxRecordBytes, std::size_t{17}, std::size_t{24}, std::size_t{40}}) {
        const auto expected = read_all(reader_of(input, dialect, {.buffer_size = 4, .max_record_bytes = limit}));
        for (const std::size_t size : {16, 17, 23, 31, 32, 33, 47, 64, 100, 1000}) {
          ASSERT_EQ(read_all(reader_of(input, dialect, {.buffer_size = size, .max_record_bytes = limit})), expected)
              << "buffer " << size << ", limit " << limit << ", input: " << ::testing::PrintToString(input);
        }
      }
    }
  }
}

// The limit counts the bytes of the fields, not the delimiters between them:
// 30 one-byte fields fit 30 bytes, 31 do not. Records after the first find a
// grown buffer, which the block-wise path fills.
TEST(CsvReader, SizeLimitCountsFieldBytesOnly) {
  auto fields = [](int n) {
    std::string record(2 * static_cast<std::size_t>(n) - 1, ',');
    for (int i = 0; i < n; ++i) record[2 * static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    return record + "\n";
  };
  const std::string input = "h\n" + fields(30) + fields(30) + fields(31) + fields(30);
  const auto got = read_all(reader_of(input, loader_with(',', true), {.max_record_bytes = 30}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].substr(0, 8), "3:a|b|c|");
  EXPECT_EQ(got[2], "4!RecordTooLarge");
}

TEST(CsvReader, PositionsAndHeader) {
  Reader reader = reader_of("\xEF\xBB\xBFh,\"i\"\na,b\r\n# not a comment\n", validation_dialect());
  EXPECT_EQ(reader.header(), nullptr);
  CsvRecord record;
  ASSERT_TRUE(reader.read(record).value());
  ASSERT_NE(reader.header(), nullptr);
  EXPECT_EQ(reader.header()->size(), 2u);
  EXPECT_EQ(reader.header()->field(0), "h");
  EXPECT_TRUE(reader.header()->quoted(1));
  EXPECT_EQ(record.position(), (Position{.byte = 9, .line = 2, .record = 1}));
  EXPECT_EQ(record.field(0), "a");
  EXPECT_EQ(record.field(1), "b");
  auto third = reader.read(record);  // one field where the header has two
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "CSV record at line 3 has 1 field(s), but the header has 2 (record 2, byte offset 14)");
  EXPECT_FALSE(reader.read(record).value());
  EXPECT_FALSE(reader.read(record).value());
}

// A record over the limit ends the input: nothing after it is read, and
// the limit of the dialect (the configured one) and of the options, the
// lower one, applies.
TEST(CsvReader, RecordTooLargeEndsTheInput) {
  const std::string input = "h\n1234,5678\n\"a\nbcdefghi\"\nab\n";
  const std::vector<std::string> expected = {"2!FieldCountMismatch", "3!RecordTooLarge"};
  EXPECT_EQ(read_all(reader_of(input, validation_dialect(), {.max_record_bytes = 8})), expected);
  EXPECT_EQ(read_all(reader_of(input, validation_dialect(8))), expected);
  const Dialect configured = loader_dialect(CsvDataSource{.delimiter = ',', .max_record_bytes = 8});
  EXPECT_EQ(read_all(reader_of(input, configured, {.max_record_bytes = 100})).back(), "3!RecordTooLarge");

  // A line far longer than the limit and its buffer: the reader stops within
  // a buffer past the limit, and the record never holds more than the limit.
  const std::string long_line = "h\n" + std::string(1 << 20, 'x') + "\nnext\n";
  Reader reader = reader_of(long_line, validation_dialect(1000), {.buffer_size = 64});
  std::uint64_t seen = 0;
  reader.observe_input([&seen](std::span<const unsigned char> bytes) { seen += bytes.size(); });
  CsvRecord record;
  auto got = reader.read(record);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<RecordTooLarge>());
  EXPECT_LE(seen, 1000u + 2 * 64u + 2u);
  EXPECT_LE(record.bytes().size(), 1000u);
  EXPECT_TRUE(reader.read(record).error().is<RecordTooLarge>());  // and so every later read
}

// The header's first look reads no further than the header.
TEST(CsvReader, FirstRecordReadsTheHeaderAlone) {
  Reader reader = reader_of("a,b\n1,2\n", validation_dialect(), {.buffer_size = 4});
  std::uint64_t seen = 0;
  reader.observe_input([&seen](std::span<const unsigned char> bytes) { seen += bytes.size(); });
  auto header = reader.first_record();
  ASSERT_TRUE(header && *header != nullptr);
  EXPECT_EQ((*header)->field(1), "b");
  EXPECT_LE(seen, 8u);
  CsvRecord record;
  ASSERT_TRUE(reader.read(record).value());
  EXPECT_EQ(record.field(0), "1");
}

TEST(CsvReader, ErrorMessages) {
  const ReadError utf8 = InvalidUtf8{.byte = 40, .line = 5, .record = 4, .column = 2};
  EXPECT_EQ(utf8.message(), "CSV record at line 5 is not valid UTF-8 (column 2; record 4, byte offset 40)");
  const ReadError large = RecordTooLarge{.byte = 0, .line = 9, .record = 8, .limit = 100};
  EXPECT_EQ(large.message(), "CSV record at line 9 is larger than 100 bytes (record 8, byte offset 0)");
  const ReadError nul = NulByte{.byte = 12, .line = 3};
  EXPECT_EQ(nul.message(), "CSV input holds a NUL byte at line 3 (byte offset 12)");
  const ReadError cut = UnterminatedQuote{.byte = 4, .line = 2, .record = 1};
  EXPECT_EQ(cut.message(),
            "CSV record at line 2 ends inside a quoted field: the file is truncated (record 1, byte offset 4)");
  const ReadError headless = MissingHeader{.line = 1};
  EXPECT_EQ(headless.message(), "CSV header line is missing: line 1 reads as a data row of the table");
  const ReadError io = ReadFailed{.source = box(IoError(EIO)), .line = 7};
  EXPECT_EQ(error_report(io), "Failed to read CSV input at line 7\nCaused by:\n  -> Input/output error");
}

TEST(CsvReader, OpenAndReadFailures) {
  auto missing = Reader::open("/nonexistent/x.csv", validation_dialect());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);

  auto dir = Reader::open("/", validation_dialect());  // opens, but reading fails
  ASSERT_TRUE(dir);
  CsvRecord record;
  for (int i = 0; i < 2; ++i) {  // the failure sticks
    auto got = dir->read(record);
    ASSERT_FALSE(got);
    EXPECT_EQ(error_report(got.error()),
              "Failed to read CSV input at line 1\nCaused by:\n  -> Is a directory");
  }
}

TEST(CsvReader, RecordReuseSwapAndCopy) {
  std::string input = "h;i\n" + std::string(1000, 'x') + ";y\n";
  for (int i = 0; i < 50; ++i) input += "a;\"\"\n";
  Reader reader = reader_of(input, loader_dialect(CsvDataSource{}));
  CsvRecord record;
  ASSERT_TRUE(reader.read(record).value());
  const char* storage = record.bytes().data();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(reader.read(record).value());
    ASSERT_EQ(record.bytes().data(), storage) << "reading reallocated";
  }
  EXPECT_EQ(diagnostic(record.copy()), "CsvRecord([\"a\", \"\"])");

  CsvRecord slot;
  slot.push_field("old", false);
  swap(slot, record);
  EXPECT_EQ(slot.field(0), "a");
  EXPECT_TRUE(slot.quoted(1));
  EXPECT_EQ(record.field(0), "old");
  record.assign(slot);
  EXPECT_EQ(record.bytes(), "a");
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(record.position(), slot.position());
}

}  // namespace
