/*
 * Reads a date or time text in three stages. compile_items turns a strftime-style format into a
 * flat list of items, read_fields walks the text with a Cursor and puts one value into a shared
 * Fields for each item that carries one, and resolve_date and resolve_time turn those fields into
 * a calendar date and microseconds since midnight. Range checks on single numbers happen while
 * reading; checks that need several fields together wait for the resolvers, so the order of items
 * in the format does not matter to them. Neither resolver applies the UTC offset, which stays in
 * Fields. Errors travel as Fail values, with kNone for success.
 */
#include "types/datetime_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace pelk::datetime {
namespace {

// ---------------------------------------------------------------------------
// Format items.

using detail::FormatItem;

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Unlike the C library's isspace, the test ignores the process locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each letter accepted here needs a case in read_spec, which answers kBadFormat for the rest.
// Composites are not listed, because append_items expands them before it asks.
bool is_spec_letter(char c) {
  switch (c) {
    case 'Y':
    case 'C':
    case 'y':
    case 'm':
    case 'd':
    case 'e':
    case 'j':
    case 'H':
    case 'k':
    case 'I':
    case 'l':
    case 'M':
    case 'S':
    case 'p':
    case 'P':
    case 'b':
    case 'h':
    case 'B':
    case 'a':
    case 'A':
    case 's':
    case 'z':
    case 'Z':
    case 'n':
    case 't':
    case 'G':
    case 'g':
    case 'V':
    case 'u':
    case 'w':
    case 'U':
    case 'W':
      return true;
    default:
      return false;
  }
}

// Tells compile_items where a preceding year must stop. Names, %z and %Z are absent since they
// start with a letter or a sign, and so is kFracDot, whose point already ends the year's digits.
bool reads_number(const FormatItem& item) {
  if (item.kind == FormatItem::kFracDigits) return true;
  if (item.kind != FormatItem::kSpec) return false;
  switch (item.ch) {
    case 'Y':
    case 'C':
    case 'y':
    case 'm':
    case 'd':
    case 'e':
    case 'j':
    case 'H':
    case 'k':
    case 'I':
    case 'l':
    case 'M':
    case 'S':
    case 's':
    case 'G':
    case 'g':
    case 'V':
    case 'u':
    case 'w':
    case 'U':
    case 'W':
      return true;
    default:
      return false;
  }
}

// The composites as the C locale spells them.
std::string_view expansion(char c) {
  // No expansion contains another composite, so the recursion in append_items goes one level deep
  // at most. An empty result means that `c` is not a composite.
  switch (c) {
    case 'T':
      return "%H:%M:%S";
    case 'R':
      return "%H:%M";
    case 'D':
      return "%m/%d/%y";
    case 'F':
      return "%Y-%m-%d";
    case 'x':
      return "%m/%d/%y";
    case 'X':
      return "%H:%M:%S";
    case 'r':
      return "%I:%M:%S %p";
    case 'c':
      return "%a %b %e %H:%M:%S %Y";
    default:
      return {};
  }
}

// Appends the items of `fmt`.
Fail append_items(std::string_view fmt, detail::FormatItems& out) {
  std::size_t pos = 0;
  // Gives '\0' at the end of the format. No specifier uses that value, so a format cut off after
  // "%", "%." or "%3" falls through to kBadFormat.
  auto take = [&]() -> char { return pos < fmt.size() ? fmt[pos++] : '\0'; };
  while (pos < fmt.size()) {
    const char c = fmt[pos++];
    if (is_space(c)) {
      while (pos < fmt.size() && is_space(fmt[pos])) ++pos;
      // A whole run of blanks becomes one item because read_space takes every blank it finds; a
      // second item would then have nothing left to match.
      out.push({FormatItem::kSpace});
      continue;
    }
    if (c != '%') {
      out.push({FormatItem::kLiteral, c});
      continue;
    }
    char s = take();
    if (s == '%') {
      out.push({FormatItem::kLiteral, '%'});
      continue;
    }
    if (s == ':') {
      if (take() != 'z') return Fail::kBadFormat;
      out.push({FormatItem::kOffsetColon, 'z'});
      continue;
    }
    // The optional point and width are taken before the letter, so "%.3f" gives dot and width 3,
    // "%6f" gives width 6 alone, and "%.f" leaves width 0, meaning any number of digits.
    const bool dot = s == '.';
    if (dot) s = take();
    std::uint8_t width = 0;
    if (s == '3' || s == '6' || s == '9') {
      width = static_cast<std::uint8_t>(s - '0');
      s = take();
    }
    if (s == 'f') {
      out.push({dot ? FormatItem::kFracDot : FormatItem::kFracDigits, 'f', width});
    } else if (dot || width != 0) {
      // A point or a width belongs to 'f' alone, so "%.S" and "%3d" are refused here before the
      // letter is looked up.
      return Fail::kBadFormat;
    } else if (const std::string_view sub = expansion(s); !sub.empty()) {
      if (Fail e = append_items(sub, out); e != Fail::kNone) return e;
    } else if (is_spec_letter(s)) {
      out.push({FormatItem::kSpec, s});
    } else {
      return Fail::kBadFormat;
    }
  }
  return Fail::kNone;
}

// ---------------------------------------------------------------------------
// Text reading.

class Cursor {
 public:
  // Holds pointers into the caller's text and copies nothing, so the text must outlive the cursor.
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  [[nodiscard]] bool at_end() const { return p_ == end_; }
  // REQUIRES: not at_end(). skip() likewise does no bounds check, so callers pass only characters
  // they have already seen.
  [[nodiscard]] char peek() const { return *p_; }
  [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  [[nodiscard]] const char* pos() const { return p_; }
  void skip(std::size_t n = 1) { p_ += n; }
  // kTooShort at the end of the text, else kInvalid: what a mismatch means.
  [[nodiscard]] Fail mismatch() const { return at_end() ? Fail::kTooShort : Fail::kInvalid; }

  // On a mismatch the position stays put, which lets callers use it to test for an optional
  // character.
  bool eat(char c) {
    if (at_end() || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Between `min` and `max` digits; the value saturates (flagging
  // `overflow`) rather than wrapping.
  Fail digits(int min, int max, std::int64_t& out, bool* overflow = nullptr) {
    std::int64_t v = 0;
    int n = 0;
    while (n < max && !at_end() && is_digit(*p_)) {
      // Below this limit v * 10 + 9 still fits an int64. Past it, digits are still consumed but no
      // longer added, so the cursor ends after the whole number and the caller can report the
      // range error.
      if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
        if (overflow == nullptr) return Fail::kOutOfRange;
        *overflow = true;
      } else {
        v = v * 10 + (*p_ - '0');
      }
      ++p_;
      ++n;
    }
    // With too few digits, `out` is left untouched and the cause depends on what stopped the loop:
    // "1" for two digits is kTooShort, "1x" is kInvalid.
    if (n < min) return mismatch();
    out = v;
    return Fail::kNone;
  }

  // REQUIRES: not at_end(), because the sign is looked at unchecked; read_spec makes sure of it. A
  // sign with no digit after it fails in digits().
  Fail signed_digits(int max, std::int64_t& out, bool& overflow) {
    const bool negative = *p_ == '-';
    if (*p_ == '+' || *p_ == '-') ++p_;
    if (Fail f = digits(1, max, out, &overflow); f != Fail::kNone) return f;
    // Cannot overflow: digits() yields a value between 0 and INT64_MAX, whose negation fits.
    if (negative) out = -out;
    return Fail::kNone;
  }

  // Case-insensitive match of one of `words` in full, tried in order; the
  // index of the word.
  template <std::size_t N>
  Fail word(const std::array<std::string_view, N>& words, std::int64_t& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (matches(words[i])) {
        p_ += words[i].size();
        out = static_cast<std::int64_t>(i);
        return Fail::kNone;
      }
    }
    return mismatch();
  }

  // Case-insensitive match of one of `names` in full or by its first three
  // letters; the index of the name.
  template <std::size_t N>
  Fail name(const std::array<std::string_view, N>& names, std::int64_t& out) {
    // Full names must be tried before abbreviations. Otherwise "March" would match as "mar" and
    // leave "ch" for the next item to trip over.
    for (std::size_t i = 0; i < N; ++i) {
      if (matches(names[i])) {
        p_ += names[i].size();
        out = static_cast<std::int64_t>(i);
        return Fail::kNone;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      // Skipping three characters is right only for names of three letters or more. The two-letter
      // "am" and "pm" cannot match here, since the first loop has already tried them whole.
      if (matches(names[i].substr(0, 3))) {
        p_ += 3;
        out = static_cast<std::int64_t>(i);
        return Fail::kNone;
      }
    }
    return mismatch();
  }

 private:
  bool matches(std::string_view lower) const {
    if (left() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      // Setting bit 0x20 turns an ASCII capital into its small letter and keeps small letters as
      // they are. It works only because the words in the tables consist of small letters.
      if ((p_[i] | 0x20) != lower[i]) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// The order matters: the index plus 1 is the month number.
constexpr std::array<std::string_view, 12> kMonthNames = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};
// Sunday comes first so that the index equals the numbering of weekday_of and %w.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                           "thursday", "friday", "saturday"};
// The index is stored as kPm, so "am" must be 0 and "pm" 1; resolve_time multiplies it by 12.
constexpr std::array<std::string_view, 2> kMeridiems = {"am", "pm"};

// Reads at most `max_digits` digits and leaves further ones to the next item, so "123" under %d%H
// is day 12 and hour 3.
Fail ranged(Cursor& c, int max_digits, std::int64_t lo, std::int64_t hi, Fields& f, Fields::Id id) {
  std::int64_t v = 0;
  if (Fail e = c.digits(1, max_digits, v); e != Fail::kNone) return e;
  if (v < lo || v > hi) return Fail::kOutOfRange;
  return f.put(id, v);
}

// %Y %G: optional sign, then digits (at most 4 when a number follows
// directly); the year must fit 32 bits.
Fail year(Cursor& c, bool number_follows, Fields& f, Fields::Id id) {
  std::int64_t v = 0;
  bool overflow = false;
  // The four-digit limit is what makes %Y%m%d work: "20240115" splits into 2024, 01 and 15.
  // Without it the year would take all eight digits.
  if (Fail e = c.signed_digits(number_follows ? 4 : std::numeric_limits<int>::max(), v, overflow);
      e != Fail::kNone) {
    return e;
  }
  if (overflow || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return Fail::kOutOfRange;
  }
  return f.put(id, v);
}

// %e %k %l: a number that may be padded with one blank.
Fail padded(Cursor& c, std::int64_t lo, std::int64_t hi, Fields& f, Fields::Id id) {
  // The blank is optional, so the result is ignored. In "%b %e" the format's own space has already
  // taken every blank before the day.
  c.eat(' ');
  return ranged(c, 2, lo, hi, f, id);
}

// %z and %:z alike: +hh, +hhmm or +hh:mm (at most 15:59).
Fail read_offset(Cursor& c, Fields& f) {
  if (c.at_end()) return Fail::kTooShort;
  const char sign = c.peek();
  if (sign != '+' && sign != '-') return Fail::kInvalid;
  c.skip();
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  if (Fail e = c.digits(2, 2, hours); e != Fail::kNone) return e;
  // Minutes follow after a colon or directly as digits. Once either is seen both digits are
  // required, so "+05:" is kTooShort, while "+05" alone is complete.
  if (c.eat(':') || (!c.at_end() && is_digit(c.peek()))) {
    if (Fail e = c.digits(2, 2, minutes); e != Fail::kNone) return e;
  }
  if (hours > 15 || minutes > 59) return Fail::kOutOfRange;
  const std::int64_t seconds = hours * 3600 + minutes * 60;
  // Keeps the sign as written, positive east of UTC: "+0530" gives 19800 and "-03" gives -10800.
  // The stored timetz zone described in the header counts the other way.
  return f.put(Fields::kOffset, sign == '-' ? -seconds : seconds);
}

// %Z: the names of UTC the C library reads back; anything else is a zone
// this reader cannot place.
constexpr std::array<std::string_view, 3> kUtcNames = {"utc", "gmt", "z"};

Fail read_zone_name(Cursor& c, Fields& f) {
  std::int64_t which = 0;
  // The index is not needed, as all three names mean offset 0. The value goes into the same field
  // as %z.
  if (Fail e = c.word(kUtcNames, which); e != Fail::kNone) return e;
  return f.put(Fields::kOffset, 0);
}

Fail read_fraction(Cursor& c, const FormatItem& item, Fields& f) {
  if (item.kind == FormatItem::kFracDot) {
    // Only the missing point is forgiven. After a point at least one digit must follow, so "12."
    // does not match %S%.f.
    if (item.width == 0 && (c.at_end() || c.peek() != '.')) return Fail::kNone;  // the fraction is optional
    if (!c.eat('.')) return c.mismatch();
  }
  const char* begin = c.pos();
  std::size_t count = 0;
  // A fixed width stops the count even when more digits follow; they are left for the next item.
  while (count < c.left() && is_digit(begin[count]) && (item.width == 0 || count < std::size_t(item.width))) {
    ++count;
  }
  c.skip(count);
  if (count == 0 || (item.width != 0 && count != std::size_t(item.width))) return c.mismatch();
  // Rounding can give a full 1000000, as ".9999999" does, so the field is not always below one
  // second.
  return f.put(Fields::kFractionUs, round_fraction_us(begin, count));
}

Fail read_space(Cursor& c) {
  if (c.at_end()) return Fail::kTooShort;
  if (!is_space(c.peek())) return Fail::kInvalid;
  while (!c.at_end() && is_space(c.peek())) c.skip();
  return Fail::kNone;
}

Fail read_spec(char spec, bool number_follows, Cursor& c, Fields& f) {
  std::int64_t v = 0;
  bool overflow = false;
  // Every specifier needs at least one character, so the end of the text is caught here for all of
  // them. The sign check in signed_digits relies on this.
  if (c.at_end()) return Fail::kTooShort;
  switch (spec) {
    case 'Y':
      // The field may be negative or zero; the other calendar numbers get their bounds from
      // ranged().
      return year(c, number_follows, f, Fields::kYear);
    case 'C':
      return ranged(c, 2, 0, 99, f, Fields::kCentury);
    case 'y':
      return ranged(c, 2, 0, 99, f, Fields::kYearInCentury);
    case 'm':
      return ranged(c, 2, 1, 12, f, Fields::kMonth);
    case 'd':
      return ranged(c, 2, 1, 31, f, Fields::kDay);
    case 'e':
      return padded(c, 1, 31, f, Fields::kDay);
    case 'j':
      return ranged(c, 3, 1, 366, f, Fields::kYearDay);
    case 'H':
      // 24 passes here because this step sees the hour alone; whether it fits depends on the
      // minute and second, read separately.
      return ranged(c, 2, 0, 24, f, Fields::kHour);
    case 'k':
      return padded(c, 0, 24, f, Fields::kHour);
    case 'I':
      return ranged(c, 2, 1, 12, f, Fields::kHour12);
    case 'l':
      return padded(c, 1, 12, f, Fields::kHour12);
    case 'M':
      return ranged(c, 2, 0, 59, f, Fields::kMinute);
    case 'S':
      return ranged(c, 2, 0, 60, f, Fields::kSecond);
    case 'p':
    case 'P':
      if (Fail e = c.name(kMeridiems, v); e != Fail::kNone) return e;
      return f.put(Fields::kPm, v);
    case 'b':
    case 'h':
    case 'B':
      if (Fail e = c.name(kMonthNames, v); e != Fail::kNone) return e;
      // The table index starts at 0, months at 1.
      return f.put(Fields::kMonth, v + 1);
    case 'a':
    case 'A':
      if (Fail e = c.name(kWeekdayNames, v); e != Fail::kNone) return e;
      return f.put(Fields::kWeekday, v);
    case 's':
      if (Fail e = c.signed_digits(std::numeric_limits<int>::max(), v, overflow); e != Fail::kNone) return e;
      if (overflow) return Fail::kOutOfRange;
      return f.put(Fields::kEpoch, v);
    case 'z':
      return read_offset(c, f);
    case 'Z':
      return read_zone_name(c, f);
    case 'G':
      return year(c, number_follows, f, Fields::kIsoYear);
    case 'g':
      return ranged(c, 2, 0, 99, f, Fields::kIsoYearInCentury);
    case 'V':
      return ranged(c, 2, 1, 53, f, Fields::kIsoWeek);
    case 'U':
      return ranged(c, 2, 0, 53, f, Fields::kWeekSunday);
    case 'W':
      return ranged(c, 2, 0, 53, f, Fields::kWeekMonday);
    case 'w':
      return ranged(c, 1, 0, 6, f, Fields::kWeekday);
    case 'u':
      if (Fail e = c.digits(1, 1, v); e != Fail::kNone) return e;
      if (v < 1 || v > 7) return Fail::kOutOfRange;
      // Maps Sunday from 7 to 0 and leaves 1 to 6 alone, so %u, %w and the weekday names share one
      // numbering.
      return f.put(Fields::kWeekday, v % 7);
    case 'n':
    case 't':
      return read_space(c);
    default:
      return Fail::kBadFormat;
  }
}

Fail read_item(const FormatItem& item, Cursor& c, Fields& f) {
  switch (item.kind) {
    case FormatItem::kLiteral:
      return c.eat(item.ch) ? Fail::kNone : c.mismatch();
    case FormatItem::kSpace:
      return read_space(c);
    case FormatItem::kFracDot:
    case FormatItem::kFracDigits:
      return read_fraction(c, item, f);
    case FormatItem::kOffsetColon:
      return read_offset(c, f);
    case FormatItem::kSpec:
      return read_spec(item.ch, item.number_follows, c, f);
  }
  return Fail::kBadFormat;
}

// Every date field that was read must agree with `date`.
Fail check_date_fields(const Fields& f, const CivilDate& date) {
  // A field that was not read never differs, so one chain of tests serves every format.
  auto differs = [&](Fields::Id id, std::int64_t expected) { return f.has(id) && f.get(id) != expected; };
  const std::int64_t days = day_number(date.year, date.month, date.day);
  const int yday = day_of_year(date.year, date.month, date.day);
  const int wd = weekday_of(days);
  // Floor division splits the year into the same parts that %C and %y read: 2024 gives 20 and 24.
  if (differs(Fields::kYear, date.year) || differs(Fields::kCentury, floor_div(date.year, 100)) ||
      differs(Fields::kYearInCentury, floor_mod(date.year, 100)) || differs(Fields::kMonth, date.month) ||
      differs(Fields::kDay, date.day) || differs(Fields::kYearDay, yday) || differs(Fields::kWeekday, wd) ||
      differs(Fields::kWeekSunday, week_from_sunday(yday, wd)) ||
      differs(Fields::kWeekMonday, week_from_monday(yday, wd))) {
    return Fail::kImpossible;
  }
  if (f.has(Fields::kIsoYear) || f.has(Fields::kIsoYearInCentury) || f.has(Fields::kIsoWeek)) {
    // Worked out only when an ISO field was read, as it takes a second calendar conversion. The
    // ISO year can differ from date.year around January 1st.
    const IsoWeek iso = iso_week_of(days);
    if (differs(Fields::kIsoYear, iso.year) || differs(Fields::kIsoYearInCentury, floor_mod(iso.year, 100)) ||
        differs(Fields::kIsoWeek, iso.week)) {
      return Fail::kImpossible;
    }
  }
  return Fail::kNone;
}

// A two-digit year (%y, %g): after %C in that century, else as the server
// reads one: 00-69 are 2000-2069 and 70-99 are 1970-1999.
std::int64_t two_digit_year(std::int64_t yy, const Fields& f, bool with_century) {
  if (with_century && f.has(Fields::kCentury)) return f.get(Fields::kCentury) * 100 + yy;
  return yy < 70 ? 2000 + yy : 1900 + yy;
}

// The calendar year, when the fields name one (%C alone does not).
bool resolve_year(const Fields& f, std::int64_t& year) {
  // A full year wins over %C and %y; check_date_fields compares those with the result afterwards.
  if (f.has(Fields::kYear)) {
    year = f.get(Fields::kYear);
  } else if (f.has(Fields::kYearInCentury)) {
    year = two_digit_year(f.get(Fields::kYearInCentury), f, true);
  } else {
    return false;
  }
  return true;
}

// The year of the ISO week. %C belongs to the calendar year, whose century
// may differ, so %g always takes the two-digit rule.
bool resolve_iso_year(const Fields& f, std::int64_t& year) {
  if (f.has(Fields::kIsoYear)) {
    year = f.get(Fields::kIsoYear);
  } else if (f.has(Fields::kIsoYearInCentury)) {
    // For example, 2000-01-01 lies in ISO week 52 of 1999. Joining its %C, 20, with its %g, 99,
    // would give 2099, while the two-digit rule gives 1999.
    year = two_digit_year(f.get(Fields::kIsoYearInCentury), f, false);
  } else {
    return false;
  }
  return true;
}

Fail date_from_month_day(const Fields& f, std::int64_t year, CivilDate& out) {
  out = {year, static_cast<int>(f.get(Fields::kMonth)), static_cast<int>(f.get(Fields::kDay))};
  // Only the upper end needs a test: reading has already held the month to 1-12 and the day to
  // 1-31.
  return out.day > days_in_month(year, out.month) ? Fail::kOutOfRange : Fail::kNone;
}

Fail date_from_year_day(const Fields& f, std::int64_t year, CivilDate& out) {
  int left = static_cast<int>(f.get(Fields::kYearDay));
  if (left > (is_leap_year(year) ? 366 : 365)) return Fail::kOutOfRange;
  // Starts in January and takes off whole months until the rest fits in one. Day 60 of 2023 leaves
  // 29 after January and 1 after February, so March 1st; in 2024 the 29 fits February. The length
  // check above keeps the month from passing 12.
  out = {year, 1, 0};
  while (left > days_in_month(year, out.month)) left -= days_in_month(year, out.month++);
  out.day = left;
  return Fail::kNone;
}

// %U or %W with a weekday; the day must lie in `year`.
Fail date_from_week(const Fields& f, std::int64_t year, CivilDate& out) {
  const std::int64_t jan1 = day_number(year, 1, 1);
  const int jan1_wd = weekday_of(jan1);
  const auto wd = static_cast<int>(f.get(Fields::kWeekday));
  // Zero-based day of the year: whole weeks, plus the weekday's place in its week, plus the days
  // before the first Sunday or Monday. 2024 starts on a Monday, so %U has 6 days before its first
  // Sunday: week 1 Sunday is 6, January 7th, and week 0 Monday is -7 + 1 + 6 = 0, January 1st.
  std::int64_t yday0 = 0;
  // With both %U and %W present, %U names the date and check_date_fields tests %W against it.
  if (f.has(Fields::kWeekSunday)) {
    yday0 = 7 * (f.get(Fields::kWeekSunday) - 1) + wd + (7 - jan1_wd) % 7;
  } else {
    yday0 = 7 * (f.get(Fields::kWeekMonday) - 1) + (wd + 6) % 7 + (7 - (jan1_wd + 6) % 7) % 7;
  }
  // Week 0 and the last week are often partial. In 2024, week 0 Sunday comes out as -1, a day of
  // the previous year, and is refused.
  if (yday0 < 0 || yday0 >= (is_leap_year(year) ? 366 : 365)) return Fail::kOutOfRange;
  out = civil_from_day_number(jan1 + yday0);
  return Fail::kNone;
}

// ISO year, week and weekday; week 53 only in years that have one.
Fail date_from_iso_week(const Fields& f, std::int64_t iso_year, CivilDate& out) {
  const std::int64_t days =
      iso_week_one(iso_year) + 7 * (f.get(Fields::kIsoWeek) - 1) + (f.get(Fields::kWeekday) + 6) % 7;
  // Week 53 of 2023 would start on 2024-01-01, which belongs to ISO year 2024, so it is refused.
  // The calendar year may still differ legitimately: Friday of week 53 of 2020 is 2021-01-01.
  if (iso_week_of(days).year != iso_year) return Fail::kOutOfRange;
  out = civil_from_day_number(days);
  return Fail::kNone;
}

Fail date_from_epoch(const Fields& f, CivilDate& out) {
  // Floor division puts times before the epoch on the right day: -1 second is day -1, 1969-12-31,
  // where truncation would give 1970-01-01. resolve_time uses the matching floor_mod.
  out = civil_from_day_number(floor_div(f.get(Fields::kEpoch), kSecondsPerDay) + kUnixEpochDay);
  // An int64 of seconds reaches years far beyond 32 bits, so the limit that year() sets for %Y is
  // applied here too.
  if (out.year < std::numeric_limits<std::int32_t>::min() ||
      out.year > std::numeric_limits<std::int32_t>::max()) {
    return Fail::kOutOfRange;
  }
  return Fail::kNone;
}

// The first way of naming a date that the fields complete.
Fail find_date(const Fields& f, CivilDate& out) {
  // Seconds since the epoch name a date by themselves, so they come first; other date fields then
  // serve only as checks.
  if (f.has(Fields::kEpoch)) return date_from_epoch(f, out);
  std::int64_t year = 0;
  if (resolve_year(f, year)) {
    // The first complete set decides, and its error is final: February 30th fails even if a valid
    // %j was read as well.
    if (f.has(Fields::kMonth) && f.has(Fields::kDay)) return date_from_month_day(f, year, out);
    if (f.has(Fields::kYearDay)) return date_from_year_day(f, year, out);
    if (f.has(Fields::kWeekday) && (f.has(Fields::kWeekSunday) || f.has(Fields::kWeekMonday))) {
      return date_from_week(f, year, out);
    }
  }
  if (f.has(Fields::kIsoWeek) && f.has(Fields::kWeekday) && resolve_iso_year(f, year)) {
    return date_from_iso_week(f, year, out);
  }
  return Fail::kNotEnough;
}

}  // namespace

// ---------------------------------------------------------------------------

void detail::FormatItems::push(FormatItem item) {
  if (size_ < kInline) {
    inline_[size_++] = item;
    return;
  }
  // The first item beyond the inline array moves all of them to the vector, which view() then
  // returns instead. size_ stays at kInline from then on, so later items go straight to the
  // vector.
  if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
  spill_.push_back(item);
}

std::int64_t round_fraction_us(const char* digits, std::size_t count) {
  static constexpr std::int64_t kScale[] = {1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
  // At most six digits go into the integer; shorter fractions are scaled up, so "5" becomes 5 *
  // 100000 = 500000.
  const std::size_t read = count < 6 ? count : 6;
  std::int64_t us = 0;
  for (std::size_t i = 0; i < read; ++i) us = us * 10 + (digits[i] - '0');
  us *= kScale[read];
  if (count <= 6) return us;
  const char seventh = digits[6];
  // With up to 15 digits a fraction that is not exactly half-way is at least
  // 1e-9 microseconds away from it, far more than the double's error; beyond
  // that only a seventh digit of 4 or 5 can come that close.
  if (seventh < '4' || (count <= 15 && seventh == '4')) return us;
  // A plain round up: "1234566" gives 123457, and "9999999" carries to 1000000.
  if (seventh > '5') return us + 1;
  if (seventh == '5') {
    bool exact_half = true;
    // Half-way means that only zeros follow the 5: "12345650" is exact and goes on to the double,
    // while "12345651" rounds up at once.
    for (std::size_t i = 7; i < count && exact_half; ++i) exact_half = digits[i] == '0';
    if (!exact_half && count <= 15) return us + 1;
  }
  // Half-way, or too close to tell: reproduce the double arithmetic.
  char buffer[2 + 800];
  // Caps the copy at the buffer's size, however many digits the text has.
  const std::size_t kept = count < 800 ? count : 800;
  buffer[0] = '0';
  buffer[1] = '.';
  std::memcpy(buffer + 2, digits, kept);
  double fraction = 0;
  std::from_chars(buffer, buffer + 2 + kept, fraction);
  // rint rounds halves to even in the default rounding mode.
  return static_cast<std::int64_t>(std::rint(fraction * 1'000'000.0));
}

Fail compile_items(std::string_view format, detail::FormatItems& out) {
  if (Fail e = append_items(format, out); e != Fail::kNone) return e;
  const std::span<FormatItem> items = out.view();
  // Needs its own pass, because an item's successor is unknown when it is pushed. Running over the
  // expanded list also covers composites: in "%Y%T" the year is followed by %H. Writing the bound
  // as i + 1 keeps an empty format from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) items[i].number_follows = reads_number(items[i + 1]);
  return Fail::kNone;
}

Fail read_fields(std::string_view text, std::span<const FormatItem> items, Fields& out) {
  Cursor c(text);
  for (const FormatItem& item : items) {
    // Stops at the first mismatch, leaving in `out` the fields read so far.
    if (Fail e = read_item(item, c, out); e != Fail::kNone) return e;
  }
  return c.at_end() ? Fail::kNone : Fail::kTooLong;
}

Fail resolve_date(const Fields& f, CivilDate& out) {
  // Works on a local copy, since the helpers may write a date before they reject it; `out` changes
  // only on success.
  CivilDate date;
  if (Fail e = find_date(f, date); e != Fail::kNone) return e;
  if (Fail e = check_date_fields(f, date); e != Fail::kNone) return e;
  out = date;
  return Fail::kNone;
}

Fail resolve_time(const Fields& f, std::int64_t& out_us) {
  const std::int64_t fraction = f.get_or(Fields::kFractionUs, 0);
  if (f.has(Fields::kEpoch)) {
    // The seconds left over from the day date_from_epoch picks. For "-3.5" under %s%.f, -3 gives
    // 86397, or 23:59:57, on 1969-12-31, and the fraction is added forwards to reach 23:59:57.5.
    const std::int64_t sod = floor_mod(f.get(Fields::kEpoch), kSecondsPerDay);
    const std::int64_t hour = sod / 3600;
    auto differs = [&](Fields::Id id, std::int64_t expected) { return f.has(id) && f.get(id) != expected; };
    // The clock fields cannot change the result here, only contradict it. Hour 0 and hour 12 both
    // read as 12 on a 12-hour clock.
    if (differs(Fields::kHour, hour) || differs(Fields::kHour12, hour % 12 == 0 ? 12 : hour % 12) ||
        differs(Fields::kPm, hour >= 12 ? 1 : 0) || differs(Fields::kMinute, sod / 60 % 60) ||
        differs(Fields::kSecond, sod % 60)) {
      return Fail::kImpossible;
    }
    out_us = sod * kUsecsPerSecond + fraction;
    return Fail::kNone;
  }
  std::int64_t hour = 0;
  if (f.has(Fields::kHour)) {
    hour = f.get(Fields::kHour);
    // Comparing modulo 12 lets 12 stand for 0, 12 and 24.
    if (f.has(Fields::kHour12) && hour % 12 != f.get(Fields::kHour12) % 12) return Fail::kImpossible;
    // 24 is left out of the AM/PM test, as it is midnight at the end of the day and neither half
    // fits it.
    if (f.has(Fields::kPm) && hour != 24 && (hour >= 12) != (f.get(Fields::kPm) == 1))
      return Fail::kImpossible;
  } else if (f.has(Fields::kHour12)) {
    if (!f.has(Fields::kPm)) return Fail::kNotEnough;
    // Taking the hour modulo 12 first makes 12 AM 0 and 12 PM 12, while 1 PM becomes 13.
    hour = f.get(Fields::kHour12) % 12 + 12 * f.get(Fields::kPm);
  } else {
    return Fail::kNotEnough;
  }
  if (!f.has(Fields::kMinute)) return Fail::kNotEnough;
  // Hour and minute are required, but a missing second or fraction counts as 0, so %R alone is
  // enough for a time.
  return time_of_day(hour, f.get(Fields::kMinute), f.get_or(Fields::kSecond, 0), fraction, out_us);
}

}  // namespace pelk::datetime
