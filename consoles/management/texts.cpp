#include "management/texts.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <vector>

#include "version.h"

namespace calv::mgmt {

QString IDPlantaSeleccionada(const QString& item) {
  const qsizetype dash = item.indexOf(QLatin1Char('-'));
  return (dash < 0 ? item : item.left(dash)).trimmed();
}

QString CleanChars(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const char32_t c : text.toUcs4()) {
    const bool keep = (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    out += keep ? QChar(static_cast<char16_t>(c)) : QLatin1Char('_');
  }
  return out;
}

namespace {

bool IsDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

}  // namespace

QString onlyNumbers(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (IsDigit(c)) out += c;
  }
  return out;
}

namespace {

bool IsControl(QChar c) {
  return c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

}  // namespace

bool HoldsControlCharacter(const QString& text) { return std::any_of(text.begin(), text.end(), IsControl); }

QString OnOneLine(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (IsControl(c)) c = QLatin1Char('_');
  }
  return out;
}

QStringList SplitConxParams(const QString& params) {
  // Line breaks end a piece like the separators do; a quote opens a stretch that only the
  // same quote closes.
  auto isSeparator = [](QChar c) {
    return c == QLatin1Char(',') || c == QLatin1Char(':') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
  };
  auto isQuote = [](QChar c) { return c == QLatin1Char('\'') || c == QLatin1Char('"'); };
  QStringList out;
  const qsizetype n = params.size();
  qsizetype tail = 0;
  QChar quote;
  bool inQuote = false;
  while (tail <= n) {
    while (tail < n && (params[tail] == QLatin1Char('\r') || params[tail] == QLatin1Char('\n'))) ++tail;
    const qsizetype head = tail;
    for (;;) {
      while (tail < n && (inQuote ? !isQuote(params[tail]) : !(isSeparator(params[tail]) || isQuote(params[tail])))) {
        ++tail;
      }
      if (tail < n && isQuote(params[tail])) {
        if (inQuote && quote == params[tail]) {
          inQuote = false;
        } else if (!inQuote) {
          quote = params[tail];
          inQuote = true;
        }
        ++tail;
      } else {
        break;
      }
    }
    if (tail > head) out << params.mid(head, tail - head);
    ++tail;
  }
  return out;
}

QString TipoConxFor(const QString& typeText) {
  return typeText == QLatin1String(kTipoGsm) ? QStringLiteral("9") : QStringLiteral("1");
}

QString BuildConxParams(const QString& typeText, const QString& ip, const QString& port, const GsmSettings& gsm) {
  if (typeText == QLatin1String(kTipoTcpIp)) return ip + QLatin1Char(':') + port;
  if (typeText == QLatin1String(kTipoGsm)) {
    return QStringList{gsm.port, gsm.speed, gsm.bits, gsm.parity, QStringLiteral("1"), QStringLiteral("2"),
                       QStringLiteral("AT&FE0"), QStringLiteral("ATDT ") + gsm.telephone, QStringLiteral("1"),
                       QStringLiteral("60")}
        .join(QLatin1Char(','));
  }
  return {};
}

int ModemFieldCount(const QString& stored) { return static_cast<int>(stored.count(QLatin1Char(','))) + 1; }

namespace {

// The words of a dial command: "AT", settings (which may hold a "D" of their own after "&",
// "%" or a backslash: "&D2"), then "D" and the tone or pulse letter.
const QRegularExpression& DialWords() {
  static const QRegularExpression words(QStringLiteral(R"(^\s*AT(?:[&%\\].|[^D&%\\])*D\s*[TP]?\s*)"),
                                        QRegularExpression::CaseInsensitiveOption);
  return words;
}

}  // namespace

bool DialCommandSplit(const QString& stored) {
  static const QRegularExpression number(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
  const QStringList fields = stored.split(QLatin1Char(','));
  const auto n = fields.size();
  return n > kModemFields && DialWords().match(fields[7]).hasMatch() &&
         number.match(fields[n - 2].trimmed()).hasMatch() && number.match(fields[n - 1].trimmed()).hasMatch();
}

QString StoredDialCommand(const QString& stored) {
  // The dial command as the service reads it: the eighth field, empty ones counted.
  const QStringList fields = stored.split(QLatin1Char(','));
  return fields.size() > 7 ? fields[7] : QString();
}

QString StoredTelephone(const QString& stored) {
  if (ModemFieldCount(stored) > kModemFields) return {};
  return DialedDigits(StoredDialCommand(stored));
}

namespace {

// A string the service reads as a whole modem string: its dial command is its eighth field,
// and the fields after it are the ones it names.
bool IsModemString(const QString& stored) {
  const int fields = ModemFieldCount(stored);
  return fields >= 8 && fields <= kModemFields && SplitConxParams(stored).size() >= 8;
}

}  // namespace

QString EditedDialField(const QString& stored, const QString& telephone) {
  if (!IsModemString(stored)) return QStringLiteral("ATDT ") + telephone;
  // The form shows only the digits of the dial command: the command ("ATDT 9W912345678",
  // "ATD*99#") stays whole unless the number was changed.
  const QString dial = StoredDialCommand(stored);
  return telephone == DialedDigits(dial) ? dial : EditedDialCommand(dial, telephone);
}

QString EditedGsmParams(const QString& stored, const GsmSettings& gsm) {
  // The fields as the service reads them: split at every ",", empty ones kept.
  QStringList fields = stored.split(QLatin1Char(','));
  if (fields.size() > kModemFields) {
    // A dial command split by its own ",": it is written anew (EditedDialField), and the fields
    // before it and the last two, the automatic dial and the time-out, are kept.
    fields = fields.mid(0, 7) + QStringList{QString()} + fields.mid(fields.size() - 2);
  } else if (!IsModemString(stored)) {
    return BuildConxParams(QLatin1String(kTipoGsm), {}, {}, gsm);
  }
  // A field the form shows as it was loaded keeps its stored bytes, blanks included.
  const QString shown[] = {gsm.port, gsm.speed, gsm.bits, gsm.parity};
  for (int i = 0; i < 4; ++i) {
    if (fields[i].trimmed() != shown[i]) fields[i] = shown[i];
  }
  fields[7] = EditedDialField(stored, gsm.telephone);
  return fields.join(QLatin1Char(','));
}

QString DialCommandWords(const QString& dial) {
  const auto m = DialWords().match(dial);
  if (m.hasMatch()) return m.captured(0);
  qsizetype first = 0;
  while (first < dial.size() && !IsDigit(dial[first])) ++first;
  return dial.left(first);
}

QString DialedDigits(const QString& dial) { return onlyNumbers(dial.mid(DialCommandWords(dial).size())); }

QString EditedDialCommand(const QString& command, const QString& digits) {
  if (command.trimmed().isEmpty()) return QStringLiteral("ATDT ") + digits;
  const QString words = DialCommandWords(command);
  // The number dialled, edited on its own.
  const QString dial = command.mid(words.size());
  std::vector<qsizetype> places;  // where the number's digits are
  for (qsizetype i = 0; i < dial.size(); ++i) {
    if (IsDigit(dial[i])) places.push_back(i);
  }
  const auto m = static_cast<qsizetype>(places.size());
  const qsizetype n = digits.size();
  // The digits the operator kept at the front and at the back stay where they are.
  qsizetype front = 0;
  while (front < m && front < n && dial[places[front]] == digits[front]) ++front;
  qsizetype back = 0;
  while (back < m - front && back < n - front && dial[places[m - 1 - back]] == digits[n - 1 - back]) ++back;
  const qsizetype oldCount = m - front - back;
  const QString changed = digits.mid(front, n - front - back);
  // Fewer digits kept than changed: not the stored number edited but another one, whose
  // waits and symbols the stored ones would only scramble ("9W912345678" retyped as
  // "600111222" would dial 6, wait, and 00111222).
  if (m == 0 || front + back < std::max(oldCount, changed.size())) return words + digits;
  if (oldCount == 0) {
    // Digits put in between: after the kept front, or before the kept back.
    const qsizetype at = front > 0 ? places[front - 1] + 1 : places[0];
    return words + dial.left(at) + changed + dial.mid(at);
  }
  // The changed digits take the old ones' places in order: what stands between them (a "W",
  // a blank) stays. Old places left over go; new digits left over follow the last place.
  QString out;
  qsizetype next = 0;
  for (qsizetype t = 0; t < oldCount; ++t) {
    out += dial.mid(next, places[front + t] - next);
    if (t < changed.size()) out += changed[t];
    if (t == oldCount - 1 && changed.size() > oldCount) out += changed.mid(oldCount);
    next = places[front + t] + 1;
  }
  return words + out + dial.mid(next);
}

std::optional<QTime> ParseTimeOfDay(const QString& text) {
  static const QRegularExpression re(
      QRegularExpression::anchoredPattern(QStringLiteral(R"( *([0-9]{1,2}):([0-9]{1,2})(?::([0-9]{1,2}))? *)")));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const int h = m.captured(1).toInt();
  const int mi = m.captured(2).toInt();
  const int s = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  return QTime(h, mi, s);
}

QTime StrToTime(const QString& text) {
  const auto t = ParseTimeOfDay(text);
  if (!t) throw ActionError(QStringLiteral("'%1' is not a valid time").arg(text));
  return *t;
}

qint64 StrToInt(const QString& text) {
  static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(R"([+-]?[0-9]+)")));
  bool ok = false;
  const qint64 v = re.match(text).hasMatch() ? text.toLongLong(&ok) : 0;
  if (!ok || v < INT32_MIN || v > INT32_MAX) {
    throw ActionError(QStringLiteral("'%1' is not a valid integer value").arg(text));
  }
  return v;
}

int ClampReadDays(qint64 days) { return static_cast<int>(days > 90 ? 90 : (days < 1 ? 1 : days)); }

QString PlantTimestamp(const QDateTime& now) { return now.toString(QStringLiteral("dd-MM-yyyy HH:mm:ss")); }

QString MeterDate(const QDate& date) { return date.toString(QStringLiteral("dd/MM/yyyy")); }

std::optional<QDate> TypedDay(const QString& text) {
  static const QRegularExpression separated(
      QRegularExpression::anchoredPattern(QStringLiteral(R"( *([0-9]{1,2})[/.-]([0-9]{1,2})[/.-]([0-9]{4}) *)")));
  static const QRegularExpression whole(
      QRegularExpression::anchoredPattern(QStringLiteral(R"( *([0-9]{2})([0-9]{2})([0-9]{4}) *)")));
  auto m = separated.match(text);
  if (!m.hasMatch()) m = whole.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate day(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
  if (!day.isValid()) return std::nullopt;
  return day;
}

QString QueryBound(const QDate& date) { return date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00"); }

QString FileStamp(const QDateTime& now) { return now.toString(QStringLiteral("yyyyMMdd_HHmmss")); }

QString NoReadingsDatabase(const QString& path) {
  return QStringLiteral("Readings database %1 not found: no readings yet").arg(path);
}

QString GetAppVersion() {
  // The build number is not part of the project version; it is always 0.
  return QStringLiteral(" Ver %1.%2.%3.0").arg(CALV_VERSION_MAJOR).arg(CALV_VERSION_MINOR).arg(CALV_VERSION_PATCH);
}

std::array<int, 11> MeterGridColumnWidths(int outerWidth) {
  static constexpr std::array<double, 11> kShares = {0.05, 0.20, 0.07, 0.09, 0.05, 0.05, 0.07, 0.07, 0.07, 0.07, 0.20};
  std::array<int, 11> out{};
  for (std::size_t i = 0; i < kShares.size(); ++i) {
    // nearbyint rounds halves to even under the default rounding mode.
    out[i] = static_cast<int>(std::nearbyint(kShares[i] * outerWidth));
  }
  return out;
}

QString ChangeFileExt(const QString& path, const QString& ext) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  // A name that only starts with a dot has no extension.
  if (dot > slash + 1) return path.left(dot) + ext;
  return path + ext;
}

}  // namespace calv::mgmt
