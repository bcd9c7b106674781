#pragma once
// The error kind of `pelk load --connection`: every reason a load into an
// existing table is refused or undone. Each message is one sentence that says
// what is wrong and, where there is one, what to do; details that come from
// elsewhere (libpq, the operating system, the loader) are the cause.
#include <string>
#include <vector>

#include "pelk/error.h"

namespace pelk::tool {

#define PELK_TOOL_VARIANT(Name) static constexpr std::string_view kName = #Name

struct Connect {
  PELK_TOOL_VARIANT(Connect);
  Cause source;  // libpq's message
  std::string message() const { return "Unable to connect to the server"; }
};

struct Query {
  PELK_TOOL_VARIANT(Query);
  std::string sql;
  Cause source;  // the server's or libpq's message
  std::string message() const { return "Unable to execute query\n" + sql; }
  void fields(FieldWriter& w) const { w("sql", sql); }
};

// A setting of the server, or a fact about the table, that rules the load out
// before anything is written; `text` says which and why.
struct Refused {
  PELK_TOOL_VARIANT(Refused);
  std::string text;
  std::string message() const { return text; }
  void fields(FieldWriter& w) const { w("text", text); }
};

struct TableMismatch {
  PELK_TOOL_VARIANT(TableMismatch);
  std::string table;
  std::vector<std::string> differences;
  std::string message() const;
  void fields(FieldWriter& w) const {
    w("table", table);
    w("differences", differences);
  }
};

// The data directory is not this machine's copy of the server's, or this
// process may not write into it.
struct DataDirectory {
  PELK_TOOL_VARIANT(DataDirectory);
  std::string text;
  Cause source;  // the operating system's error, when there is one
  std::string message() const { return text; }
  void fields(FieldWriter& w) const { w("text", text); }
};

struct LoadFailed {
  PELK_TOOL_VARIANT(LoadFailed);
  std::string table;
  Cause source;  // the loader's error
  std::string message() const {
    return "Loading into " + table + " failed; the transaction was rolled back and the table is as it was";
  }
  void fields(FieldWriter& w) const { w("table", table); }
};

struct ConstraintViolated {
  PELK_TOOL_VARIANT(ConstraintViolated);
  std::string table;
  std::string constraint;
  std::string rows;
  std::string message() const {
    return rows + " loaded row(s) violate " + constraint + " of " + table +
           "; the transaction was rolled back and the table is as it was";
  }
  void fields(FieldWriter& w) const {
    w("table", table);
    w("constraint", constraint);
    w("rows", rows);
  }
};

class LoadError final
    : public ErrorKind<Connect, Query, Refused, TableMismatch, DataDirectory, LoadFailed, ConstraintViolated> {
  using ErrorKind::ErrorKind;
};

#undef PELK_TOOL_VARIANT

}  // namespace pelk::tool
