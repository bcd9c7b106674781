#pragma once
// Column types of the table description: the kind with its parameters, the
// not-null flag, SQL names and storage classes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

namespace types {
class Error;
}

// The tag values are part of the format (stored as u32 in this order).
enum class PgKind : std::uint32_t {
  Bool = 0,
  Integer = 1,
  Varchar = 2,
  SmallInt = 3,
  BigInt = 4,
  Real = 5,
  DoublePrecision = 6,
  Numeric = 7,
  NumericPS = 8,
  Oid = 9,
  SmallSerial = 10,
  Serial = 11,
  BigSerial = 12,
  VarcharN = 13,
  CharN = 14,
  Text = 15,
  Date = 16,
  Timestamp = 17,
  Time = 18,
  TimeTz = 19,
  UUID = 20,
  Bytea = 21,
  Xml = 22,
};

// The largest n the server accepts in char(n) and varchar(n).
inline constexpr std::uint32_t kMaxCharLength = 10 * 1024 * 1024;

inline constexpr std::string_view kDefaultDateFormat = "%Y-%m-%d";
inline constexpr std::string_view kDefaultTimestampFormat = "%Y-%m-%d %H:%M:%S%.f";
inline constexpr std::string_view kDefaultTimeFormat = "%H:%M:%S";
inline constexpr std::string_view kDefaultTimeTzFormat = "%H:%M:%S%:z";

// A column type. `precision`/`scale` are used by NumericPS, `length` by
// VarcharN and CharN, `format` by the four date and time kinds.
struct PgType {
  PgKind kind = PgKind::Text;
  std::uint32_t precision = 0;
  std::uint32_t scale = 0;
  std::uint32_t length = 0;
  std::string format;

  static PgType simple(PgKind k) { return PgType{.kind = k}; }
  static PgType numeric(std::uint32_t p, std::uint32_t s) {
    return PgType{.kind = PgKind::NumericPS, .precision = p, .scale = s};
  }
  static PgType varchar_n(std::uint32_t n) { return PgType{.kind = PgKind::VarcharN, .length = n}; }
  static PgType char_n(std::uint32_t n) { return PgType{.kind = PgKind::CharN, .length = n}; }
  static PgType dated(PgKind k, std::string fmt) { return PgType{.kind = k, .format = std::move(fmt)}; }

  friend bool operator==(const PgType&, const PgType&) = default;
};

// The kind's name as used in diagnostic output ("NumericPS", "VarcharN", ...).
[[nodiscard]] std::string_view kind_name(PgKind kind);

// The SQL name: numeric(10,2), varchar(32), char, char(5), time with time zone...
[[nodiscard]] std::string sql_name(const PgType& type);

// Diagnostic form: the kind name with its parameters, e.g. `NumericPS(10, 2)`.
[[nodiscard]] std::string diagnostic(const PgType& type);

// Storage class of a column's datum.
struct StorageClass {
  bool variable = false;    // varlena (Numeric, text kinds, Bytea)
  std::uint8_t width = 0;   // bytes, for fixed-width kinds
  std::uint8_t align = 1;   // for fixed-width kinds; varlena alignment depends on size
};
[[nodiscard]] StorageClass storage_class(PgKind kind);

// One column of the table description.
struct FieldDescription {
  std::string name;
  PgType type;
  bool not_null = true;

  friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

struct ParsedType {
  PgType type;
  bool not_null = true;
};

// Parses a column type text such as `numeric(10,2) [nullable]`.
[[nodiscard]] std::expected<ParsedType, types::Error> parse_type(std::string_view text);

}  // namespace pelk
