// Fuzz target for the YAML decoding layer through the Pelk configuration.
//
// Input: the configuration text. Checks, for every text:
// - decoding never throws and is deterministic;
// - a refusal is ParseConfig whose `query` is the text and whose cause is a
//   YamlError;
// - an accepted configuration, written back as YAML (every text double
//   quoted, type texts rebuilt from the parsed types) and decoded again, gives
//   the same configuration; written as sequences instead of mappings, too.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pelk/config.h"

namespace {

using namespace pelk;

// Aborts instead of using assert, so a failed check also stops a build with NDEBUG and the fuzzer
// records the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// The type text of a column: SQL name, quoted format, marker.
std::string type_text(const FieldDescription& f) {
  // Rebuilds the text that parse_config reads back as this column's type. With format %Y and a
  // nullable column, the SQL name is followed by "%Y" in quotes and then [nullable].
  std::string out = sql_name(f.type);
  if (!f.type.format.empty()) {
    out += " \"";
    for (char c : f.type.format) {
      // A bare quote inside the format would end the quoted part early, so it gets a backslash in
      // front.
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  if (!f.not_null) out += " [nullable]";
  return out;
}

// Writes records as mappings, or as sequences of their values.
class Writer {
 public:
  // The quoting is set once for the whole emitter. It keeps texts that look like other YAML
  // values, such as a table named ~, from being read back as null.
  explicit Writer(bool as_sequences) : seq_(as_sequences) { out_.SetStringFormat(YAML::DoubleQuoted); }

  // The order of the calls matters: in sequence form key() writes nothing, so a value is known
  // only by its position. The emitter is never reset, so each document needs a Writer of its own.
  std::string text(const Config& c) {
    begin();
    key("general"), general(c.general);
    key("data_source");
    if (c.data_source) {
      // The source is a record with the single entry csv, so it takes one more level than input
      // below: as sequences, [[...]] here against [...] there.
      begin(), key("csv"), csv(c.data_source->csv), end();
    } else {
      out_ << YAML::Null;
    }
    key("input");
    // Both arms of the conditional must have the same type; csv() returns void, so the emitter's
    // reference is cast to void as well.
    c.input ? csv(*c.input) : void(out_ << YAML::Null);
    key("output"), output(c.output);
    key("table"), table(c.table);
    key("lob_free_oids");
    c.lob_free_oids ? void(out_ << *c.lob_free_oids) : void(out_ << YAML::Null);
    key("lob_free_oids_vec");
    c.lob_free_oids_vec ? oids(*c.lob_free_oids_vec) : void(out_ << YAML::Null);
    end();
    // The characters belong to the emitter; the returned string copies them before a temporary
    // Writer is destroyed.
    return out_.c_str();
  }

 private:
  void begin() { out_ << (seq_ ? YAML::BeginSeq : YAML::BeginMap); }
  void end() { out_ << (seq_ ? YAML::EndSeq : YAML::EndMap); }
  void key(const char* k) {
    if (!seq_) out_ << YAML::Key << k << YAML::Value;
  }
  template <class T>
  void opt(const std::optional<T>& v) {
    // An absent value is written as null rather than left out, since a gap would shift the later
    // values of a sequence by one place.
    v ? void(out_ << *v) : void(out_ << YAML::Null);
  }
  // A one-character string takes the emitter's path for strings, so it gets the same double quotes
  // as the other texts.
  void character(char c) { out_ << std::string(1, c); }

  void general(const GeneralConfig& g) {
    begin();
    key("threads"), out_ << g.threads;
    key("chunk_size"), out_ << g.chunk_size;
    key("checksum"), out_ << g.checksum;
    end();
  }
  void csv(const CsvDataSource& s) {
    begin();
    key("delimiter"), character(s.delimiter);
    key("double_quote"), out_ << s.double_quote;
    key("escape"), character(s.escape);
    key("comment"), character(s.comment);
    end();
  }
  void output(const OutputConfig& o) {
    begin();
    key("segment_size"), out_ << o.segment_size;
    key("toast_max_chunk_size"), opt(o.toast_max_chunk_size);
    key("toast_min_chunk"), out_ << o.toast_min_chunk;
    key("oid"), out_ << o.oid;
    key("toast_oid"), opt(o.toast_oid);
    key("lob_oid"), opt(o.lob_oid);
    key("lob_columns"), out_ << YAML::BeginSeq;
    for (const auto& name : o.lob_columns) out_ << name;
    out_ << YAML::EndSeq;
    key("lob_bytes_limit"), opt(o.lob_bytes_limit);
    end();
  }
  void table(const TableConfig& t) {
    begin();
    key("name"), out_ << t.name;
    key("fields"), out_ << YAML::BeginMap;  // always a mapping
    // Column names are data, not fixed keys, so they bypass key() and are written in both forms.
    for (const auto& f : t.fields) out_ << YAML::Key << f.name << YAML::Value << type_text(f);
    out_ << YAML::EndMap;
    end();
  }
  void oids(const FreeOidsGenerator& g) {
    begin();
    key("oids"), out_ << YAML::BeginSeq;
    for (const auto& r : g.oids) {
      // Each range is a record of its own. A single range from 10 to 20 comes out as {oids:
      // [{start: 10, end: 20}]} or, as sequences, [[[10, 20]]].
      begin();
      key("start"), out_ << r.start;
      key("end"), out_ << r.end;
      end();
    }
    out_ << YAML::EndSeq;
    end();
  }

  bool seq_;
  YAML::Emitter out_;
};

bool same(const CsvDataSource& a, const CsvDataSource& b) {
  return a.delimiter == b.delimiter && a.double_quote == b.double_quote && a.escape == b.escape &&
         a.comment == b.comment;
}

bool same(const Config& a, const Config& b) {
  const auto& x = a.output;
  const auto& y = b.output;
  // For the nested records, presence is compared before contents. The && chain stops at a
  // mismatch, so *b.input and its like are read only when both sides hold a value.
  return a.general.threads == b.general.threads && a.general.chunk_size == b.general.chunk_size &&
         a.general.checksum == b.general.checksum && a.data_source.has_value() == b.data_source.has_value() &&
         (!a.data_source || same(a.data_source->csv, b.data_source->csv)) &&
         a.input.has_value() == b.input.has_value() && (!a.input || same(*a.input, *b.input)) &&
         x.segment_size == y.segment_size && x.toast_max_chunk_size == y.toast_max_chunk_size &&
         x.toast_min_chunk == y.toast_min_chunk && x.oid == y.oid && x.toast_oid == y.toast_oid &&
         x.lob_oid == y.lob_oid && x.lob_columns == y.lob_columns && x.lob_bytes_limit == y.lob_bytes_limit &&
         a.table.name == b.table.name && a.table.fields == b.table.fields &&
         a.lob_free_oids == b.lob_free_oids &&
         a.lob_free_oids_vec.has_value() == b.lob_free_oids_vec.has_value() &&
         (!a.lob_free_oids_vec || a.lob_free_oids_vec->oids == b.lob_free_oids_vec->oids);
}

// yaml-cpp writes text as UTF-8 and cannot carry other bytes through.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    // Checked before the continuation bytes are read, so a cut sequence cannot lead past the end:
    // E2 82 at the end of the text needs three bytes and has two.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      // Continuation bytes have the form 10xxxxxx; masking with 0xC0 keeps just the two top bits.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = parse_config(text);
  const auto again = parse_config(text);
  // Must come first: the code below reads again.error() or *again according to the outcome of
  // config alone.
  check(config.has_value() == again.has_value());
  if (!config) {
    const auto* e = config.error().get_if<top::ParseConfig>();
    check(e != nullptr && e->query == text);
    // The cast also yields null for an empty source, so this demands both that a cause exists and
    // that it has the right type.
    check(dynamic_cast<const YamlError*>(e->source.get()) != nullptr);
    check(again.error().message() == config.error().message());
    return 0;
  }
  check(same(*config, *again));
  // Placed after the checks above, so texts with other bytes still test decoding and determinism
  // and skip only the rewriting.
  if (!valid_utf8(text)) return 0;
  for (bool as_sequences : {false, true}) {
    // The mapping form tests lookup by key, the sequence form lookup by position; both must lead
    // back to the configuration first decoded.
    const std::string written = Writer(as_sequences).text(*config);
    const auto back = parse_config(written);
    check(back.has_value() && same(*config, *back));
  }
  return 0;
}
