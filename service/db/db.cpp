/*
 * Turns database values and connection settings into the forms the rest of the service reads. A
 * Row holds its values next to a column list shared with the other rows of its ResultSet, and that
 * list looks names up without regard to ASCII case. Each typed getter converts the stored variant
 * (null, 64-bit integer, double or text) with strict parsers and throws DbError naming the column
 * when a value does not fit. ConnectionParams splits "name=value" entries, CreateConnection picks
 * the SQLite or MySQL engine from its DriverID, and MaskPasswords hides password values in log
 * lines.
 */
#include "db/db.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include "db/engines.h"

namespace calv::db {

namespace {

// Only A to Z change, so results never depend on the locale and bytes outside ASCII pass through
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

// Accepts surrounding blanks, one optional sign and then digits only. "", "+", "1.0" and "12a" all
// fail, and `out` is left untouched on failure.
bool ParseWholeNumber(std::string_view text, int64_t& out) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  // Accumulate negatively so INT64_MIN parses too.
  int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    // This checks that value * 10 - digit stays at or above INT64_MIN before computing it. For
    // digit 8, (min + 8) / 10 is -922337203685477580, which passes and lands exactly on INT64_MIN.
    // For digit 9 the bound truncates to -922337203685477579, so the same value is rejected.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "-9223372036854775808" parses, but "9223372036854775808" fails here because negating
    // INT64_MIN cannot be represented.
    if (value == std::numeric_limits<int64_t>::min()) return false;
    value = -value;
  }
  out = value;
  return true;
}

// The character filter requires a digit or '.' right after the sign, so words such as "inf" or
// "nan", which from_chars would take, are refused. "+-5" fails too, since '-' is not a digit.
bool ParseDecimal(std::string_view text, double& out) {
  text = Trim(text);
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !(IsDigit(body.front()) || body.front() == '.')) return false;
  for (char c : body) {
    if (!(IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  // from_chars rejects a leading "+".
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "1.2.3" stops after "1.2" and is refused. Results that are
  // not finite are refused as well.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace detail

namespace {

using detail::ParseDecimal;
using detail::ParseWholeNumber;

// Reads up to maxDigits digits (at least one) at pos.
bool ReadDigits(std::string_view s, std::size_t& pos, std::size_t minDigits,
                std::size_t maxDigits, int& out) {
  // Reads at most maxDigits digits, so the int cannot overflow. For a year of "12345", only "1234"
  // is read, and the following expect('-') then fails on '5'.
  std::size_t n = 0;
  int value = 0;
  while (pos + n < s.size() && n < maxDigits && IsDigit(s[pos + n])) {
    value = value * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < minDigits) return false;
  pos += n;
  out = value;
  return true;
}

// "yyyy-mm-dd[( |T)hh:nn[:ss[.fff]]]", the form MySQL gives its DATE and DATETIME values in.
bool ParseIsoDateTime(std::string_view text, TDateTime& out) {
  text = Trim(text);
  DateTimeParts p;
  std::size_t pos = 0;
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  if (!ReadDigits(text, pos, 4, 4, p.year) || !expect('-') ||
      !ReadDigits(text, pos, 1, 2, p.month) || !expect('-') ||
      !ReadDigits(text, pos, 1, 2, p.day)) {
    return false;
  }
  // A date alone is accepted, and the time fields keep the defaults of DateTimeParts. Any time
  // part must be introduced by a blank or 'T'.
  if (pos < text.size()) {
    if (!(expect(' ') || expect('T'))) return false;
    if (!ReadDigits(text, pos, 1, 2, p.hour) || !expect(':') ||
        !ReadDigits(text, pos, 1, 2, p.minute)) {
      return false;
    }
    if (expect(':')) {
      if (!ReadDigits(text, pos, 1, 2, p.second)) return false;
      if (expect('.')) {
        // The first fraction digit counts as hundreds of milliseconds: ".5" gives 500 and ".123"
        // gives 123. From the fourth digit on, scale is 0, so ".1239" is still read whole but
        // gives 123.
        int scale = 100;
        std::size_t digits = 0;
        while (pos < text.size() && IsDigit(text[pos])) {
          p.millisecond += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
          ++digits;
        }
        if (digits == 0) return false;
      }
    }
  }
  if (pos != text.size()) return false;
  // Trailing text such as a zone suffix makes the parse fail above. Whether the fields form a
  // valid date-time is left to EncodeDateTime, whose result is returned.
  return EncodeDateTime(p, out);
}

// to_chars writes the shortest text that reads back to the same double, so 0.1 becomes "0.1"
// rather than to_string's "0.100000".
std::string FormatDouble(double v) {
  char buf[64];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, ptr);
}

[[noreturn]] void ThrowConversion(const std::string& name, const char* what,
                                  const std::string& shown) {
  throw DbError("Column '" + name + "': cannot convert '" + shown + "' to " + what);
}

int64_t ToInt64(const Value& v, const std::string& name) {
  if (std::holds_alternative<std::monostate>(v)) return 0;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return static_cast<int64_t>(*d);
    }
    ThrowConversion(name, "an integer", FormatDouble(*d));
  }
  const std::string& s = std::get<std::string>(v);
  int64_t out = 0;
  if (!ParseWholeNumber(s, out)) ThrowConversion(name, "an integer", s);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Columns::Columns(std::vector<std::string> names) : names_(std::move(names)) {
  // emplace does not overwrite, so when two names differ only in case, Find returns the earlier
  // column.
  for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(LowerAscii(names_[i]), i);
}

int Columns::Find(const std::string& name) const {
  const auto it = index_.find(LowerAscii(name));
  return it == index_.end() ? -1 : static_cast<int>(it->second);
}

Row::Row(std::shared_ptr<const Columns> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
  // Every value must have a column, so Get can index values_ by the position Find returns.
  if (values_.size() != columns_->Size()) throw DbError("Row width differs from its columns");
}

bool Row::HasColumn(const std::string& name) const { return columns_->Find(name) >= 0; }

const Value& Row::Get(const std::string& name) const {
  const int index = columns_->Find(name);
  if (index < 0) throw DbError("Column '" + name + "' not found");
  return values_[static_cast<std::size_t>(index)];
}

bool Row::IsNull(const std::string& name) const {
  return std::holds_alternative<std::monostate>(Get(name));
}

// Null gives an empty string, so callers cannot tell it from empty text without calling IsNull.
std::string Row::AsString(const std::string& name) const {
  const Value& v = Get(name);
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return FormatDouble(*d);
  return std::get<std::string>(v);
}

int64_t Row::AsInt64(const std::string& name) const { return ToInt64(Get(name), name); }

// Range is checked after the 64-bit read, so 3000000000 throws, naming the number as the value
// that cannot fit.
int32_t Row::AsInteger(const std::string& name) const {
  const int64_t v = AsInt64(name);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    ThrowConversion(name, "a 32-bit integer", std::to_string(v));
  }
  return static_cast<int32_t>(v);
}

// Any nonzero integer is true. Text such as "true" throws, because it is parsed as a whole number.
bool Row::AsBool(const std::string& name) const { return AsInt64(name) != 0; }

// Null reads as 0. Text must pass the strict decimal parser, so "12 kg" throws.
double Row::AsFloat(const std::string& name) const {
  const Value& v = Get(name);
  if (std::holds_alternative<std::monostate>(v)) return 0;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  const std::string& s = std::get<std::string>(v);
  double out = 0;
  if (!ParseDecimal(s, out)) ThrowConversion(name, "a number", s);
  return out;
}

TDateTime Row::AsDateTime(const std::string& name) const {
  const Value& v = Get(name);
  if (std::holds_alternative<std::monostate>(v)) return 0;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  const std::string& s = std::get<std::string>(v);
  // SQLite keeps a number bound into a TEXT column as its text; read it back as the number.
  double number = 0;
  if (ParseDecimal(s, number)) return number;
  TDateTime out = 0;
  // Text reaches this point only when it is not a plain number; it must then be a MySQL-style date
  // or date-time.
  if (!ParseIsoDateTime(s, out)) ThrowConversion(name, "a date-time", s);
  return out;
}

// Even an empty result has a column list, so Row and Find never see a null pointer.
ResultSet::ResultSet() : columns_(std::make_shared<Columns>(std::vector<std::string>{})) {}

ResultSet::ResultSet(std::vector<std::string> columnNames)
    : columns_(std::make_shared<Columns>(std::move(columnNames))) {}

// Every row shares columns_. A row whose width differs throws from the Row constructor and is not
// added.
void ResultSet::AddRow(std::vector<Value> values) { rows_.emplace_back(columns_, std::move(values)); }

// Any engine other than DBMySQL is named DBSQLite.
const char* EngineName(Engine engine) {
  return engine == Engine::DBMySQL ? "DBMySQL" : "DBSQLite";
}

// ---------------------------------------------------------------------------------------

ConnectionParams::ConnectionParams(const std::vector<std::string>& params) {
  // Blank entries are skipped. Names are trimmed and lowercased, and a name given twice keeps its
  // last value.
  for (std::size_t n = 0; n < params.size(); ++n) {
    const std::string& entry = params[n];
    if (Trim(entry).empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // The entry may be a password given without its name, so it is not echoed.
      throw DbError("Connection parameter " + std::to_string(n + 1) + " has no '='");
    }
    const std::string_view rawName(entry.data(), eq);
    const std::string name = LowerAscii(Trim(rawName));
    if (name.empty()) throw DbError("Connection parameter without a name");
    std::string_view value(entry.data() + eq + 1, entry.size() - eq - 1);
    // "name = value" is written with blanks on both sides of "="; a value written
    // straight after "=" is kept exactly, since a password may begin with a blank.
    if (!rawName.empty() && IsBlank(rawName.back())) {
      while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    }
    // Only the password keeps its trailing blanks. "Password = ab " stores "ab ", while "Password=
    // ab " stores " ab ".
    if (name != "password") {
      value = Trim(value);
    }
    values_[name] = std::string(value);
  }
}

bool ConnectionParams::Has(const std::string& name) const {
  return values_.count(LowerAscii(name)) != 0;
}

std::string ConnectionParams::Get(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(LowerAscii(name));
  return it == values_.end() ? fallback : it->second;
}

// A missing or empty value gives the fallback. Words are matched without regard to case, any other
// whole number is true when nonzero ("2" is true), and anything else throws.
bool ConnectionParams::GetBool(const std::string& name, bool fallback) const {
  const auto it = values_.find(LowerAscii(name));
  if (it == values_.end() || it->second.empty()) return fallback;
  const std::string v = LowerAscii(it->second);
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "no" || v == "off") return false;
  int64_t n = 0;
  if (ParseWholeNumber(v, n)) return n != 0;
  throw DbError("Connection parameter " + name + ": '" + it->second + "' is not a Boolean");
}

// A missing or empty value gives the fallback; text that is not a whole number throws instead of
// falling back.
int64_t ConnectionParams::GetInt(const std::string& name, int64_t fallback) const {
  const auto it = values_.find(LowerAscii(name));
  if (it == values_.end() || it->second.empty()) return fallback;
  int64_t n = 0;
  if (!ParseWholeNumber(it->second, n)) {
    throw DbError("Connection parameter " + name + ": '" + it->second + "' is not a number");
  }
  return n;
}

// The driver name is matched without regard to case, and the error quotes it as written.
std::unique_ptr<Connection> CreateConnection(const std::vector<std::string>& params) {
  const ConnectionParams parsed(params);
  const std::string driver = LowerAscii(parsed.Get("DriverID"));
  if (driver == "sqlite") return detail::CreateSqliteConnection(parsed);
  if (driver == "mysql") return detail::CreateMySqlConnection(parsed);
  if (driver.empty()) throw DbError("Connection parameters name no DriverID");
  throw DbError("Unknown DriverID '" + parsed.Get("DriverID") + "'");
}

// Finds "password" in any case, followed by optional blanks and '=', and replaces everything up to
// the end of the line with "****". "User=a;Password=x;Port=3306" becomes "User=a;Password=****",
// which hides the later settings too. A longer word ending in "password" matches as well.
std::string MaskPasswords(const std::string& line) {
  static constexpr std::string_view kWord = "password";
  // Lowering changes no byte counts, so positions found in `lower` index `line` directly.
  const std::string lower = LowerAscii(line);
  std::string out;
  out.reserve(line.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lower.find(kWord, from);
    if (at == std::string::npos) break;
    std::size_t pos = at + kWord.size();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    // A "password" with no '=' after it, as in "password is set", is copied unchanged, and the
    // search goes on past it.
    if (pos >= line.size() || line[pos] != '=') {
      from = at + kWord.size();
      continue;
    }
    ++pos;  // past "="
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < line.size() && line[end] != '\n' && line[end] != '\r') ++end;
    out.append(line, copied, pos - copied);
    out += "****";
    copied = end;
    from = end;
  }
  out.append(line, copied, std::string::npos);
  return out;
}

}  // namespace calv::db
