// Differential test of the field parser against the server's own input
// functions: for thousands of generated texts per column kind, the value we
// parse must be the value the server makes of the same text (compared in the
// server's binary send form), and a text the server refuses we must refuse
// too. The differences we intend are listed per kind and excluded by name.
//
// The generator is seeded; PELK_DIFF_SEED=<n> replays another run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cluster.h"
#include "pelk/field.h"
#include "pelk/numeric.h"
#include "pelk/varlena.h"

namespace {

using namespace pelk;

// ---------------------------------------------------------------------------
// The server side: one round trip per kind.

std::string array_literal(const std::vector<std::string>& texts) {
  // Builds the text form of a text[] value. Each element is quoted, so commas, braces, blanks and
  // the word NULL inside a text stay data; a quote or backslash gets a backslash before it, so a"b
  // becomes "a\"b".
  std::string out = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (const char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// For each text, the hex of `expr` (an expression of $1, the text) or nullopt
// when the server raises an error for it.
std::vector<std::optional<std::string>> server_forms(e2e::Connection& db, const std::string& expr,
                                                     const std::vector<std::string>& texts) {
  // The exception block turns an error for one text into NULL, so the remaining texts of the same
  // query are still evaluated. The expression is pasted into the statement as it is, while the
  // text is bound to its $1, so the text needs no quoting there. The function lives in the
  // session's temporary schema and is replaced on each call.
  static const char* kTry = R"sql(
    CREATE OR REPLACE FUNCTION pg_temp.pelk_try(t text, expr text) RETURNS text LANGUAGE plpgsql AS $$
    DECLARE r text;
    BEGIN
      EXECUTE format('SELECT encode(%s, ''hex'')', expr) INTO r USING t;
      RETURN r;
    EXCEPTION WHEN others THEN
      RETURN NULL;
    END $$)sql";
  EXPECT_TRUE(db.exec(kTry));
  const std::string array = array_literal(texts);
  // The ordinality column and the ORDER BY keep row i paired with texts[i]; compare() depends on
  // that position, since the text itself is not returned.
  const std::string sql =
      "SELECT pg_temp.pelk_try(x, $2) FROM unnest($1::text[]) WITH ORDINALITY AS u(x, i) ORDER BY i";
  const char* params[] = {array.c_str(), expr.c_str()};
  PGresult* res = PQexecParams(db.raw(), sql.c_str(), 2, nullptr, params, nullptr, nullptr, 0);
  std::vector<std::optional<std::string>> out;
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    // The result stays empty here, so the size check below fails too and compare() stops before it
    // indexes the answers.
    ADD_FAILURE() << "server query failed: " << PQerrorMessage(db.raw());
  } else {
    for (int i = 0; i < PQntuples(res); ++i) {
      if (PQgetisnull(res, i, 0)) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(PQgetvalue(res, i, 0));
      }
    }
  }
  // The values have been copied into strings by now; the pointers from PQgetvalue die with the
  // result.
  PQclear(res);
  EXPECT_EQ(out.size(), texts.size());
  return out;
}

// ---------------------------------------------------------------------------
// Our side, rendered as the server's send form.

std::string hex_of(const std::byte* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", std::to_integer<unsigned>(p[i]));
  return out;
}

// Serialises a parsed value in two steps: the layout gives the size to allocate, then the datum is
// written into that buffer. The renderers below start from these bytes, so a fault in writing
// shows up as a difference from the server.
std::vector<std::byte> datum_of(const PgValue& v) {
  std::vector<std::byte> out(datum_layout(v).size);
  write_datum(v, out.data());
  return out;
}

// Fixed-width numbers: our little-endian datum, byte-reversed.
std::string big_endian_send(const PgValue& v) {
  // A smallint 258 lies in memory as 02 01 and is rendered as "0102", which is what int2send
  // gives. This suits only values that are a single number; a varlena or a UUID must not be
  // reversed.
  auto d = datum_of(v);
  std::reverse(d.begin(), d.end());
  return hex_of(d.data(), d.size());
}

// For kinds whose stored bytes already have the order of the send form: the single byte of a
// boolean and the 16 bytes of a UUID.
std::string plain_send(const PgValue& v) {
  const auto d = datum_of(v);
  return hex_of(d.data(), d.size());
}

// numeric_send: ndigits, weight, sign, dscale, digits; 16-bit big-endian each.
// Built from our datum read back, so the datum itself is under test.
std::string numeric_send(const PgValue& v) {
  const auto d = datum_of(v);
  const auto payload = varlena::read(d);
  // The message is not valid hex, so it can never equal the server's form and the text is reported
  // as a mismatch.
  if (!payload) return "bad varlena";
  const auto n = read_numeric_payload(payload->payload);
  if (!n) return "bad numeric payload";
  std::string out;
  const auto word = [&](std::uint16_t w) { out += fmt::format("{:04x}", w); };
  // Digits are in base 10000. For 12345.67 the words are 3 digits, weight 1, sign 0, scale 2, then
  // 1, 2345 and 6700: 0003 0001 0000 0002 0001 0929 1a2c.
  word(static_cast<std::uint16_t>(n->digits.size()));
  word(static_cast<std::uint16_t>(n->weight));
  // The wire format's sign words: 0xC000 for NaN, 0x4000 for negative, 0 for the rest.
  word(n->numeric_type == NumericType::Nan ? 0xC000 : n->numeric_type == NumericType::Negative ? 0x4000 : 0);
  word(n->scale);
  for (const std::int16_t digit : n->digits) word(static_cast<std::uint16_t>(digit));
  return out;
}

// Character kinds: the payload of our datum.
std::string text_send(const PgValue& v) {
  // The varlena header is left out because the send functions of the character types transmit the
  // characters alone. Blanks that pad a char(n) are part of the payload, so they are compared as
  // well.
  const auto d = datum_of(v);
  const auto payload = varlena::read(d);
  if (!payload) return "bad varlena";
  return hex_of(payload->payload.data(), payload->payload.size());
}

// Floats: any NaN equals any NaN (we store one canonical NaN).
std::string float_send(const PgValue& v) {
  // NaN is recognised in the parsed value, before any bytes are made. Other values are compared
  // bit by bit, so 0 and -0 count as different.
  if (const auto* f = std::get_if<float>(&v.payload); f && std::isnan(*f)) return "nan";
  if (const auto* d = std::get_if<double>(&v.payload); d && std::isnan(*d)) return "nan";
  return big_endian_send(v);
}
std::string server_float(const std::string& hex) {
  // The counterpart of float_send for the server's hex. The length tells the width: 8 hex digits
  // are a float4, otherwise the bits are read as a float8.
  const std::uint64_t bits = std::stoull(hex, nullptr, 16);
  if (hex.size() == 8)
    return std::isnan(std::bit_cast<float>(static_cast<std::uint32_t>(bits))) ? "nan" : hex;
  return std::isnan(std::bit_cast<double>(bits)) ? "nan" : hex;
}

// ---------------------------------------------------------------------------
// Intended differences. Each returns true when a disagreement about whether
// `text` is valid is one we mean to have.

bool has_outer_space(std::string_view s) {
  // The same six characters that std::isspace accepts in the C locale. The emptiness test below
  // must come first, because front() and back() need at least one character.
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  return !s.empty() && (space(s.front()) || space(s.back()));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, and bytes of UTF-8 text can be
  // negative as plain char; hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The server trims blanks around numbers, booleans and oids; we take the text
// exactly as given.
bool server_trims(std::string_view text, bool ours_ok, bool server_ok) {
  // Works in one direction only: a text that we accept and the server refuses is not excused by
  // blanks.
  return !ours_ok && server_ok && has_outer_space(text);
}

// In both loops has_outer_space is asked first and is false for an empty view, so a text of blanks
// alone shrinks to nothing without reading past its end.
std::string_view trim_ascii(std::string_view s) {
  while (has_outer_space(s) && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (has_outer_space(s) && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Booleans: the server also takes any letter case and unique prefixes of its
// words; we take the fixed table only, and trim Unicode (not only ASCII)
// white space.
bool bool_difference(std::string_view text, bool ours_ok, bool server_ok) {
  // For " TR " the trimmed, lowered text is "tr", a prefix of "true", so the difference is
  // intended. The empty text is excluded because it is a prefix of every word.
  if (!ours_ok && server_ok) {
    const std::string t = lower(trim_ascii(text));
    for (const std::string_view word : {"true", "false", "yes", "no", "on", "off", "1", "0"}) {
      if (!t.empty() && word.starts_with(t)) return true;
    }
    return false;
  }
  // In the other direction a byte outside ASCII must be present, as in a word between no-break
  // spaces. A pure ASCII text that only we accept is a mismatch.
  return ours_ok && !server_ok &&
         std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Oids: the server reads negative numbers as their unsigned complement.
bool oid_difference(std::string_view text, bool ours_ok, bool server_ok) {
  // For example, the server reads "-1" as 4294967295 where we refuse it.
  return server_trims(text, ours_ok, server_ok) ||
         (!ours_ok && server_ok && trim_ascii(text).starts_with('-'));
}

// Floats: hexadecimal and nan(...) forms are the server's C reader only.
// Beyond the range both refuse.
bool float_difference(std::string_view text, bool ours_ok, bool server_ok) {
  if (server_trims(text, ours_ok, server_ok)) return true;
  const std::string l = lower(text);
  // Lowering covers "0X" too. Infinities are not excused here, so both sides must agree on their
  // spellings in any letter case.
  return !ours_ok && server_ok && (l.find('x') != std::string::npos || l.find('(') != std::string::npos);
}

// Numerics: the server also reads nan in any case and infinities, and blanks
// before the exponent's digits; a scale beyond 16383 is refused before
// precision and scale apply.
bool numeric_difference(std::string_view text, bool ours_ok, bool server_ok) {
  if (server_trims(text, ours_ok, server_ok)) return true;
  // From here on only texts that the server alone accepts are left.
  if (ours_ok || !server_ok) return false;
  const std::string l = lower(text);
  if (l.find("nan") != std::string::npos || l.find("inf") != std::string::npos) return true;
  // Parses again without the column's precision and scale to learn why the text was refused. If
  // this succeeds, the refusal came from applying them, and there the server has to agree.
  const auto n = parse_numeric(text);
  if (n) return false;
  if (const auto* e = n.error().get_if<numeric::ParseExponent>()) {
    // The error carries the text of the exponent, so a leading blank in it identifies the form in
    // which the server skips blanks after the "e".
    return !e->text.empty() && std::isspace(static_cast<unsigned char>(e->text.front()));
  }
  // An example is "1e-20000": the scale is too large for us, while a numeric(p,s) column of the
  // server rounds the value to its own scale.
  return n.error().is<numeric::DScaleTooBig>() && l.find("e-") != std::string::npos;
}

// UUIDs: we also read the urn:uuid: form; the server also reads hyphens after
// any group of four digits and braces around the 32-digit form.
bool uuid_difference(std::string_view text, bool ours_ok, bool server_ok) {
  // A text that only we accept is decided by its prefix alone. The rest of the function concerns
  // texts that only the server accepts.
  if (ours_ok && !server_ok) return text.starts_with("urn:uuid:");
  if (text.starts_with('{') && text.ends_with('}')) text = text.substr(1, text.size() - 2);
  std::string digits;
  for (const char c : text) {
    if (c != '-') digits += c;
  }
  // Hyphen positions need no check, because the server has already accepted the text; it is enough
  // that 32 hexadecimal digits remain once braces and hyphens are gone.
  return !ours_ok && server_ok && digits.size() == 32 &&
         std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Character columns of length n: the server cuts surplus trailing blanks
// instead of refusing the text.
std::function<bool(std::string_view, bool, bool)> char_rule(std::size_t n) {
  // n is captured by value, since the returned function outlives this call.
  return [n](std::string_view text, bool ours_ok, bool server_ok) {
    while (text.ends_with(' ')) text.remove_suffix(1);
    std::size_t chars = 0;
    // The length counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so
    // the three bytes E2 82 AC count as one.
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return !ours_ok && server_ok && chars <= n;
  };
}

// ---------------------------------------------------------------------------
// Generators

class Gen {
 public:
  // All randomness comes from this one engine, so a seed reproduces the texts only while the order
  // and number of draws stay the same. An added draw changes everything generated after it.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) {
    // n must be at least 1; for 0 the upper bound would wrap round to the largest 64-bit value.
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  // below(100) gives 0 to 99, so 0 percent never happens and 100 percent always does.
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }
  // A random signed integer of a random bit length.
  std::int64_t any_int64() {
    const auto bits = below(64);
    // Keeps the top `bits` bits: with bits = 3 the shifts are 60 and 1, leaving 0 to 7. They are
    // two steps because for bits = 0 a single shift by 64 would be undefined. The result is at
    // most INT64_MAX, so negating it cannot overflow.
    const auto v = static_cast<std::int64_t>(rng_() >> (63 - bits) >> 1);
    return chance(50) ? -v : v;
  }
  // Occasionally spoils a text: a blank, a point, a letter or a sign somewhere.
  std::string maybe_spoil(std::string s, int percent) {
    if (!chance(percent)) return s;
    static const std::vector<std::string> kJunk = {" ", "\t", ".", "e", "E",  "x",  "a",  "+",
                                                   "-", "_",  ",", "0", "e5", "e-", "1e", "\xC2\xA0"};
    const std::string& junk = pick(kJunk);
    // The position may equal the size, which appends the junk.
    const std::size_t at = below(s.size() + 1);
    // In 30 percent of the spoiled texts one character is removed instead, and a position at the
    // end is moved back onto the last one. A text of one character can become empty this way;
    // compare() skips it.
    if (chance(30) && !s.empty()) return s.erase(at == s.size() ? at - 1 : at, 1);
    return s.insert(at, junk);
  }

 private:
  std::mt19937_64 rng_;
};

std::uint64_t seed() {
  const char* s = std::getenv("PELK_DIFF_SEED");
  // Without the variable the seed is fixed, so ordinary runs test the same texts each time.
  return s ? std::strtoull(s, nullptr, 10) : 20240611;
}

std::vector<std::string> bool_texts(Gen& g) {
  std::vector<std::string> out;
  // Valid spellings stand beside prefixes such as "tr", the ambiguous "o", and words that are not
  // booleans, so both verdicts occur.
  const std::vector<std::string> words = {"t",    "T",    "y",     "Y",     "1",    "on",  "ON", "yes", "YES",
                                          "true", "TRUE", "f",     "F",     "n",    "N",   "0",  "no",  "NO",
                                          "off",  "OFF",  "false", "FALSE", "True", "Yes", "oN", "tr",  "fa",
                                          "of",   "o",    "2",     "maybe", "ye",   "tru"};
  // The last three are white space outside ASCII, written as UTF-8 bytes; they exercise the branch
  // of bool_difference for texts that only we accept.
  const std::vector<std::string> spaces = {"",   " ",        "  ",           "\t",
                                           "\n", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80"};
  for (const auto& w : words) {
    out.push_back(w);
    for (const auto& s : spaces) out.push_back(s + w + s);
  }
  // Drawn mostly from the letters of the accepted words, so that short random texts often hit a
  // word or a prefix of one.
  const std::string letters = "tfyn01oesaluTFYNOESALU ";
  while (out.size() < 2000) {
    std::string s;
    for (auto n = 1 + g.below(5); n > 0; --n) s += letters[g.below(letters.size())];
    out.push_back(s);
  }
  return out;
}

template <class T>
std::vector<std::string> integer_texts(Gen& g) {
  std::vector<std::string> out;
  using L = std::numeric_limits<T>;
  // The bounds are held as 64-bit signed values so that one generator serves all kinds: -32768 and
  // 32767 for smallint, 0 and 4294967295 for oid.
  const auto lo = static_cast<std::int64_t>(L::min());
  const auto hi = static_cast<std::int64_t>(std::min<std::uint64_t>(L::max(), INT64_MAX));
  for (const std::int64_t v : {lo, hi, std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}}) {
    out.push_back(std::to_string(v));
    // For a negative bound this gives two signs, as in "+-32768", which is a malformed text.
    out.push_back(fmt::format("+{}", v));
  }
  // Just past each end, also for the 64-bit kinds.
  out.push_back(fmt::format("{}", static_cast<__int128>(L::max()) + 1));
  // For a signed kind this is one below the minimum: smallint gives 32767 + 2, so "-32769". The
  // 128-bit type keeps the addition from overflowing for bigint.
  out.push_back(fmt::format("-{}", static_cast<__int128>(L::max()) + 2));
  for (const char* s :
       {"-", "+", "--1", "+-1", "0x10", "1_000", "00000000000000000000000000001", "1.0", "1e2"}) {
    out.push_back(s);
  }
  while (out.size() < 3000) {
    std::int64_t v = g.any_int64();
    // Most values are forced into the range, and those outside it pile up on the two bounds. The
    // others are left as they are, which gives the narrow kinds numbers to refuse.
    if (g.chance(70)) v = std::clamp(v, lo, hi);
    std::string s = std::to_string(v);
    // Zeros go in after a minus sign, so -5 may become "-005".
    if (g.chance(10)) s.insert(s[0] == '-' ? 1 : 0, std::string(g.below(4), '0'));
    if (g.chance(5) && s[0] != '-') s = fmt::format("+{}", s);
    out.push_back(g.maybe_spoil(s, 15));
  }
  return out;
}

std::vector<std::string> float_texts(Gen& g, bool single) {
  // Many of these sit next to a rounding boundary. For real, 3.4028235e38 rounds to the largest
  // finite value while 3.4028236e38 overflows, and 7e-46 lies just below half of the smallest
  // subnormal while 8e-46 lies above it. The two 2.47e-324 texts straddle the same halfway point
  // for double precision.
  std::vector<std::string> out = {"NaN",
                                  "Infinity",
                                  "-Infinity",
                                  "nan",
                                  "inf",
                                  "-inf",
                                  "INFINITY",
                                  "+inf",
                                  "+Infinity",
                                  "iNfInItY",
                                  "3.4028235e38",
                                  "3.4028236e38",
                                  "-3.40282357e38",
                                  "1.17549435e-38",
                                  "1.4e-45",
                                  "7e-46",
                                  "8e-46",
                                  "1.7976931348623157e308",
                                  "1.7976931348623159e308",
                                  "2.2250738585072014e-308",
                                  "4.9e-324",
                                  "2.4703282292062328e-324",
                                  "2.4703282292062327e-324",
                                  "1e-400",
                                  "-1e-400",
                                  "1e400",
                                  "0",
                                  "-0",
                                  "+0",
                                  ".5",
                                  "5.",
                                  "-.5e3",
                                  "1e",
                                  "1e+",
                                  ".",
                                  "e5",
                                  "0x1p3",
                                  "1.5E+10",
                                  "0.1",
                                  "1,5"};
  // Somewhat beyond the decimal exponents of each type (38 and 308), so that overflow and
  // underflow occur as well as ordinary values.
  const auto max_exp = single ? 50 : 330;
  while (out.size() < 3000) {
    std::string s;
    switch (g.below(3)) {
      case 0: {  // a random double printed in one of several styles
        // The binary exponent runs from -1100 to 999 on top of an integer of up to 63 bits, so
        // results range from zero and subnormals to infinity.
        const double d =
            std::ldexp(static_cast<double>(g.any_int64()), static_cast<int>(g.below(2100)) - 1100);
        // Either the shortest text that reads back as the same double, or 0 to 19 decimals in
        // scientific form, which may round it or give more digits than needed.
        s = g.chance(50) ? fmt::format("{}", d) : fmt::format("{:.{}e}", d, g.below(20));
        break;
      }
      case 1: {  // digits, a point, an exponent
        s = (g.chance(30) ? "-" : "") + g.digits(1 + g.below(25));
        // The point can land anywhere, even before the minus sign, which makes the text malformed.
        if (g.chance(60)) s.insert(g.below(s.size() + 1), ".");
        if (g.chance(60)) s += fmt::format("e{}", static_cast<std::int64_t>(g.below(2 * max_exp)) - max_exp);
        break;
      }
      default: {  // near the ends of the range
        const double ends[] = {3.4028234663852886e38,  1.1754943508222875e-38,  1.401298464324817e-45,
                               1.7976931348623157e308, 2.2250738585072014e-308, 4.9406564584124654e-324};
        // Scales the bound by up to one millionth either way: below(2001) - 1000 is -1000 to 1000,
        // times 1e-9. Printing 0 to 17 decimals can then push the text across the bound again.
        s = fmt::format("{:.{}e}",
                        ends[g.below(6)] * (1 + (static_cast<double>(g.below(2001)) - 1000) * 1e-9),
                        g.below(18));
        break;
      }
    }
    out.push_back(g.maybe_spoil(s, 10));
  }
  return out;
}

std::vector<std::string> numeric_texts(Gen& g, int precision, int scale) {
  std::vector<std::string> out = {"NaN",      "nan",      "NAN",      "Infinity", "0",       "-0",
                                  "0.000",    "000",      ".5",       "5.",       "-.5",     ".",
                                  "-",        "12abc",    "1e5x",     "1e",       "1.2.3",   "1e1073741823",
                                  "1e-20000", "0e-16384", "1e131071", "1e131072", "1e-16383"};
  // A precision of 0 stands for numeric without limits, which has no such bounds to test.
  if (precision > 0) {  // rounding and overflow at the bounds of numeric(p,s)
    const std::string nines_int(precision - scale, '9');
    const std::string nines_frac(scale, '9');
    for (const char* last : {"4", "5", "49", "50", "51"}) {
      // With numeric(5,2), 999.994 rounds to 999.99 and fits, while 999.995 rounds up to 1000.00
      // and overflows. The lines with "0." do the same near zero: 0.004 becomes 0.00, 0.005
      // becomes 0.01, and -0.004 must lose its sign.
      out.push_back(nines_int + "." + nines_frac + last);
      out.push_back("-" + nines_int + "." + nines_frac + last);
      out.push_back("0." + std::string(scale, '0') + last);
      out.push_back("-0." + std::string(scale, '0') + last);
    }
    // The smallest integer that no longer fits: 1000 for numeric(5,2), and 1 for numeric(2,2),
    // which has no integer digits.
    out.push_back(fmt::format("1{}", std::string(precision - scale, '0')));
  }
  while (out.size() < 3000) {
    std::string s = g.chance(30) ? "-" : (g.chance(5) ? "+" : "");
    // Up to three digits more than the precision, so that some texts overflow and others need
    // rounding, depending on where the point goes.
    std::string d = g.digits(1 + g.below(precision > 0 ? precision + 3 : 40));
    // Leading zeros lengthen the text without adding to the precision it needs.
    if (g.chance(20)) d.insert(0, std::string(g.below(6), '0'));
    if (g.chance(70)) d.insert(g.below(d.size() + 1), ".");
    s += d;
    if (g.chance(15)) s += fmt::format("{}{}", g.chance(50) ? "e" : "E", static_cast<int>(g.below(61)) - 30);
    out.push_back(g.maybe_spoil(s, 10));
  }
  return out;
}

std::vector<std::string> uuid_texts(Gen& g) {
  std::vector<std::string> out;
  const std::string hex = "0123456789abcdefABCDEF";
  while (out.size() < 3000) {
    std::string digits;
    // The first 16 characters are the digits and lower case; one draw in five uses all 22 and may
    // give an upper case letter.
    for (int i = 0; i < 32; ++i) digits += hex[g.below(g.chance(20) ? 22 : 16)];
    const std::string dashed = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) +
                               "-" + digits.substr(16, 4) + "-" + digits.substr(20);
    std::string s;
    switch (g.below(6)) {
      case 0:
        s = digits;
        break;
      case 1:
        s = dashed;
        break;
      case 2:
        s = "{" + dashed + "}";
        break;
      case 3:
        s = "urn:uuid:" + dashed;
        break;
      case 4:
        s = "{" + digits + "}";
        break;
      default: {  // hyphens after other groups of four
        s = digits;
        // Goes from the back to the front, so an inserted hyphen does not shift the positions
        // still to come.
        for (std::size_t at = 28; at >= 4; at -= 4) {
          if (g.chance(30)) s.insert(at, "-");
        }
      }
    }
    out.push_back(g.maybe_spoil(s, 15));
  }
  return out;
}

std::vector<std::string> char_texts(Gen& g, std::size_t n) {
  // Characters of one to four bytes, because the limit n counts characters. The quote and the
  // backslash also exercise the escaping in array_literal().
  const std::vector<std::string> chars = {
      "a", "b", "Z", "0", " ", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "'", "\"", "\\"};
  std::vector<std::string> out;
  while (out.size() < 3000) {
    std::string s;
    // Between 1 and n + 3 characters, so texts within the limit and texts beyond it both occur.
    for (auto k = 1 + g.below(n + 3); k > 0; --k) s += g.pick(chars);
    // Extra trailing blanks make texts that are too long only because of them, the case
    // char_rule() excuses.
    if (g.chance(10)) s += std::string(1 + g.below(3), ' ');
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------

struct Kind {
  // Serves as the column name for the parser and labels the kind in failures and in the summary.
  std::string name;
  PgType type;
  std::string server_expr;  // of $1, the text
  // Must give the same form as server_expr after the `server` step, since the two strings are
  // compared as they are.
  std::function<std::string(const PgValue&)> ours;
  std::function<std::string(const std::string&)> server;  // the server's hex, normalised; identity when empty
  // Asked only when one side accepts the text and the other refuses it. Two accepted values that
  // differ are always a mismatch.
  std::function<bool(std::string_view, bool, bool)> intended;
  std::vector<std::string> texts;
};

// Checks one kind; returns a summary line.
std::string compare(e2e::Connection& db, const Kind& kind) {
  // Carries the full type, so the limits of numeric(p,s), char(n) and varchar(n) apply to our side
  // as well.
  const FieldDescription column{.name = kind.name, .type = kind.type, .not_null = true};
  const auto server = server_forms(db, kind.server_expr, kind.texts);
  // Returns before the loop below would index missing answers; server_forms() has already recorded
  // the failure.
  if (server.size() != kind.texts.size()) return kind.name + ": no answer";
  int both = 0, neither = 0, intended = 0, mismatches = 0;
  for (std::size_t i = 0; i < kind.texts.size(); ++i) {
    const std::string& text = kind.texts[i];
    if (text.empty()) continue;  // empty fields are NULL or refused by the empty-field rules
    const auto ours = parse_field(text, false, column);
    // Two layers: the parse may fail, or succeed with NULL. A NULL counts as not accepted, because
    // the server side yields a value for a text it takes.
    const bool ours_ok = ours.has_value() && ours->has_value();
    const bool server_ok = server[i].has_value();
    if (ours_ok && server_ok) {
      ++both;
      const std::string mine = kind.ours(**ours);
      const std::string theirs = kind.server ? kind.server(*server[i]) : *server[i];
      // Each mismatch is counted, but only the first 20 per kind are printed. The counter must
      // stay behind the comparison, so that equal values do not raise it.
      if (mine != theirs && ++mismatches <= 20) {
        ADD_FAILURE() << kind.name << " \"" << text << "\": ours " << mine << ", server " << theirs;
      }
    } else if (!ours_ok && !server_ok) {
      ++neither;
    } else if (kind.intended(text, ours_ok, server_ok)) {
      ++intended;
    } else if (++mismatches <= 20) {
      ADD_FAILURE() << kind.name << " \"" << text << "\": " << (ours_ok ? "we accept" : "we refuse")
                    << ", the server " << (server_ok ? "accepts" : "refuses")
                    << (ours_ok ? "" : " (ours: " + error_report(ours.error()) + ")");
    }
  }
  // Fails the kind with the full count, including the mismatches beyond the printed 20.
  EXPECT_EQ(mismatches, 0) << kind.name;
  // Guards against an empty success: if the server expression itself were broken, each text would
  // be refused and nothing would be compared. The next check likewise demands that some texts are
  // refused by both.
  EXPECT_GT(both, 0) << kind.name;
  EXPECT_GT(neither, 0) << kind.name;
  return fmt::format("{}: {} texts, {} accepted by both, {} refused by both, {} intended differences",
                     kind.name, kind.texts.size(), both, neither, intended);
}

// One connection serves all kinds of a test. The assertion leaves this function when there is no
// connection, so the kinds are not tried.
void run_kinds(std::vector<Kind> kinds) {
  e2e::Connection db;
  ASSERT_TRUE(db.ok());
  for (const auto& k : kinds) {
    const std::string summary = compare(db, k);
    std::printf("  %s\n", summary.c_str());
  }
}

class ValuesDiff : public ::testing::Test {
 protected:
  // Puts the seed into the test's recorded properties, so a failing run can be repeated with it.
  void SetUp() override { RecordProperty("seed", std::to_string(seed())); }
  // A new fixture is made for each test, so each one starts again from the seed and its texts do
  // not depend on which other tests ran.
  Gen gen_{seed()};
};

TEST_F(ValuesDiff, BoolAndIntegers) {
  // Braced lists are evaluated from left to right, so the kinds draw from gen_ in the order
  // written. A kind inserted in the middle changes the random texts of those after it.
  run_kinds({
      {"bool",
       PgType::simple(PgKind::Bool),
       "boolsend($1::bool)",
       plain_send,
       {},
       bool_difference,
       bool_texts(gen_)},
      {"smallint",
       PgType::simple(PgKind::SmallInt),
       "int2send($1::int2)",
       big_endian_send,
       {},
       server_trims,
       integer_texts<std::int16_t>(gen_)},
      {"integer",
       PgType::simple(PgKind::Integer),
       "int4send($1::int4)",
       big_endian_send,
       {},
       server_trims,
       integer_texts<std::int32_t>(gen_)},
      {"bigint",
       PgType::simple(PgKind::BigInt),
       "int8send($1::int8)",
       big_endian_send,
       {},
       server_trims,
       integer_texts<std::int64_t>(gen_)},
      {"oid",
       PgType::simple(PgKind::Oid),
       "oidsend($1::oid)",
       big_endian_send,
       {},
       oid_difference,
       integer_texts<std::uint32_t>(gen_)},
  });
}

// Both widths share one rule; the argument makes no difference.
std::function<bool(std::string_view, bool, bool)> float_rule(PgKind) { return float_difference; }

TEST_F(ValuesDiff, Floats) {
  // The two kinds differ in the server function and in the range of random exponents; the
  // renderers handle both widths.
  run_kinds({
      {"real", PgType::simple(PgKind::Real), "float4send($1::float4)", float_send, server_float,
       float_rule(PgKind::Real), float_texts(gen_, true)},
      {"double precision", PgType::simple(PgKind::DoublePrecision), "float8send($1::float8)", float_send,
       server_float, float_rule(PgKind::DoublePrecision), float_texts(gen_, false)},
  });
}

TEST_F(ValuesDiff, Numerics) {
  std::vector<Kind> kinds;
  // Precision 0 leaves out the texts built around the bounds of numeric(p,s).
  kinds.push_back({"numeric",
                   PgType::simple(PgKind::Numeric),
                   "numeric_send($1::numeric)",
                   numeric_send,
                   {},
                   numeric_difference,
                   numeric_texts(gen_, 0, 0)});
  // Among these are a type without integer digits (2,2), two without decimals (1,0 and 10,0) and
  // one far beyond 64-bit integers (38,10).
  for (const auto& [p, s] :
       std::vector<std::pair<int, int>>{{5, 2}, {2, 2}, {1, 0}, {10, 0}, {18, 6}, {38, 10}}) {
    // The same p and s go into our type, the server's cast and the generator; if they differed,
    // the two sides would be judged by different limits.
    kinds.push_back({fmt::format("numeric({},{})", p, s),
                     PgType::numeric(p, s),
                     fmt::format("numeric_send($1::numeric({},{}))", p, s),
                     numeric_send,
                     {},
                     numeric_difference,
                     numeric_texts(gen_, p, s)});
  }
  run_kinds(std::move(kinds));
}

TEST_F(ValuesDiff, UuidAndCharacters) {
  std::vector<Kind> kinds;
  kinds.push_back({"uuid",
                   PgType::simple(PgKind::UUID),
                   "uuid_send($1::uuid)",
                   plain_send,
                   {},
                   uuid_difference,
                   uuid_texts(gen_)});
  // The input functions are called directly because an explicit cast to char(n) or varchar(n)
  // silently cuts a text that is too long, whereas they raise an error unless the surplus is
  // blanks. The type modifier is the length plus 4, so char(3) passes 7.
  for (const std::uint32_t n : {1u, 3u, 5u, 10u}) {
    // The input functions with the type modifier (n + 4), as a column stores them.
    kinds.push_back({fmt::format("char({})", n),
                     PgType::char_n(n),
                     fmt::format("bpcharsend(bpcharin($1::cstring, 0, {}))", n + 4),
                     text_send,
                     {},
                     char_rule(n),
                     char_texts(gen_, n)});
    // Unlike char(n), varchar(n) is not padded: "a" stays one byte here, while char(3) stores it
    // with two blanks.
    kinds.push_back({fmt::format("varchar({})", n),
                     PgType::varchar_n(n),
                     fmt::format("varcharsend(varcharin($1::cstring, 0, {}))", n + 4),
                     text_send,
                     {},
                     char_rule(n),
                     char_texts(gen_, n)});
  }
  run_kinds(std::move(kinds));
}

}  // namespace
