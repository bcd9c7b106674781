#pragma once
// Whether an existing table can take the rows that the loader builds from a
// table description: the same columns, in the same places, with the same
// types (modifiers included) and nullability.
#include <span>
#include <string>
#include <vector>

#include "pelk/types.h"

namespace pelk::tool {

// The server's spelling of a column type, as format_type(atttypid, atttypmod)
// gives it: `character varying(20)`, `numeric(5,0)`, `timestamp without time
// zone`. The serial kinds are their integer types.
[[nodiscard]] std::string server_type_name(const PgType& type);

// One row of pg_attribute (attnum > 0), in attnum order.
struct TableColumn {
  int attnum = 0;
  std::string name;
  std::string type;  // format_type(atttypid, atttypmod)
  bool not_null = false;
  bool dropped = false;
  bool generated = false;
};

// Every difference between the table's columns and the description, one line
// each; empty when the loader's rows fit the table. A large-object column
// (named in `lob_columns`) is `oid` in the table. A dropped column after the
// last live one is harmless (rows may hold fewer attributes than the table);
// one before it would shift every later value, and counts as a difference.
[[nodiscard]] std::vector<std::string> column_differences(std::span<const TableColumn> table,
                                                          std::span<const FieldDescription> fields,
                                                          std::span<const std::string> lob_columns);

}  // namespace pelk::tool
