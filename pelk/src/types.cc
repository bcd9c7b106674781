/*
 * Answers what a column kind is called, how SQL spells it and how its values are stored, from one
 * constant table. kind_name and storage_class return a field of the kind's row, while sql_name and
 * diagnostic add the parameters or format that a full column type carries.
 */
#include "pelk/types.h"

#include <array>

#include <fmt/format.h>

#include "pelk/error.h"

namespace pelk {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view sql;
  StorageClass storage;
};

// The width need not be a multiple of the alignment: TimeTz takes 12 bytes aligned to 8.
constexpr StorageClass fixed(std::uint8_t width, std::uint8_t align) { return {false, width, align}; }
constexpr StorageClass kVarlena{true, 0, 1};

// Indexed by the kind's tag.
constexpr std::array<KindInfo, 23> kKinds{{
    {"Bool", "bool", fixed(1, 1)},
    {"Integer", "integer", fixed(4, 4)},
    {"Varchar", "varchar", kVarlena},
    {"SmallInt", "smallint", fixed(2, 2)},
    {"BigInt", "bigint", fixed(8, 8)},
    {"Real", "real", fixed(4, 4)},
    {"DoublePrecision", "double precision", fixed(8, 8)},
    {"Numeric", "numeric", kVarlena},
    {"NumericPS", "numeric", kVarlena},
    {"Oid", "oid", fixed(4, 4)},
    {"SmallSerial", "smallserial", fixed(2, 2)},
    {"Serial", "serial", fixed(4, 4)},
    {"BigSerial", "bigserial", fixed(8, 8)},
    {"VarcharN", "varchar", kVarlena},
    {"CharN", "char", kVarlena},
    {"Text", "text", kVarlena},
    {"Date", "date", fixed(4, 4)},
    {"Timestamp", "timestamp", fixed(8, 8)},
    {"Time", "time", fixed(8, 8)},
    {"TimeTz", "time with time zone", fixed(12, 8)},
    {"UUID", "uuid", fixed(16, 1)},
    {"Bytea", "bytea", kVarlena},
    {"Xml", "xml", kVarlena},
}};

// The tag serves as the row number, so the rows must stay in the order of the enumerators. A tag
// past the last row makes at() throw std::out_of_range.
const KindInfo& info(PgKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

}  // namespace

std::string_view kind_name(PgKind kind) { return info(kind).name; }

StorageClass storage_class(PgKind kind) { return info(kind).storage; }

std::string sql_name(const PgType& type) {
  switch (type.kind) {
    case PgKind::NumericPS:
      // Scale 0 is left out: precision 10 gives numeric(10) with scale 0 and numeric(10,2) with
      // scale 2.
      return type.scale == 0 ? fmt::format("numeric({})", type.precision)
                             : fmt::format("numeric({},{})", type.precision, type.scale);
    case PgKind::VarcharN:
      return fmt::format("varchar({})", type.length);
    case PgKind::CharN:
      return type.length == 1 ? std::string("char") : fmt::format("char({})", type.length);
    default:
      return std::string(info(type.kind).sql);
  }
}

// Unlike sql_name, this spells out the defaults: scale 0 stays in NumericPS(10, 0) and length 1 in
// CharN(1).
std::string diagnostic(const PgType& type) {
  switch (type.kind) {
    case PgKind::NumericPS:
      return fmt::format("NumericPS({}, {})", type.precision, type.scale);
    case PgKind::VarcharN:
    case PgKind::CharN:
      return fmt::format("{}({})", kind_name(type.kind), type.length);
    case PgKind::Date:
    case PgKind::Timestamp:
    case PgKind::Time:
    case PgKind::TimeTz:
      return fmt::format("{}({})", kind_name(type.kind), debug_quote(type.format));
    default:
      return std::string(kind_name(type.kind));
  }
}

}  // namespace pelk
