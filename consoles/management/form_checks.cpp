/*
 * Reads a form's fields into typed values, or throws a FieldRefused whose message names the field
 * and the rule it breaks; every Checked helper refuses through Refuse. The second half writes only
 * changed columns. LoadRecorded snapshots into a LoadedRow the FormRow a form shows after loading
 * a row. ToWrite later compares the current FormRow with that snapshot, and UpdateColumns turns
 * what is left into one parameterised UPDATE. The last helpers build the texts that messages and
 * questions show.
 */
#include "management/form_checks.h"

#include <QRegularExpression>

#include "management/db_access.h"
#include "management/form_helpers.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

QString Quoted(const QString& label) { return QLatin1Char('"') + label + QLatin1Char('"'); }

// Only ASCII decimal digits pass, with one leading + or - when sign is set; "12a", " 12", "1.5"
// and the empty text all fail.
bool IsWholeNumber(const QString& text, bool sign) {
  // Anchored at the very end: "$" alone would let a line break after the digits through.
  static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral(R"([0-9]+)")));
  // Both patterns are compiled once, on the first call, and reused by every later call.
  static const QRegularExpression signedDigits(QRegularExpression::anchoredPattern(QStringLiteral(R"([+-]?[0-9]+)")));
  return (sign ? signedDigits : digits).match(text).hasMatch();
}

}  // namespace

// With label "Name", rule "cannot be empty" and empty true, the message is: ¡Faltan datos! "Name"
// cannot be empty.
void Refuse(QWidget* field, const QString& label, const QString& rule, bool empty) {
  throw FieldRefused(field, (empty ? QStringLiteral("¡Faltan datos! ") : QString()) + Quoted(label) + QLatin1Char(' ') +
                                rule + QLatin1Char('.'));
}

// Required rejects only texts that are blank after trimming, but the length is measured untrimmed
// and the text is returned as typed.
QString CheckedText(QLineEdit* field, const QString& label, bool required, int max) {
  const QString text = field->text();
  if (required && text.trimmed().isEmpty()) Refuse(field, label, QStringLiteral("cannot be empty"), true);
  if (text.size() > max) Refuse(field, label, QStringLiteral("takes at most %1 characters").arg(max));
  return text;
}

// Emptiness and length are checked first, so an over-long text is refused for its length before
// control characters are looked at.
QString CheckedLine(QLineEdit* field, const QString& label, bool required, int max) {
  const QString text = CheckedText(field, label, required, max);
  if (HoldsControlCharacter(text)) {
    Refuse(field, label, QStringLiteral("cannot hold a line break, a tab or another control character"));
  }
  return text;
}

QDate CheckedDate(TDatePicker* field, const QString& label) {
  if (const std::optional<QString> typed = field->TakeTypedNoDay()) {
    // Read after TakeTypedNoDay has restored the field, so it names the kept date the field now
    // shows.
    const QString keeps = QStringLiteral("the field keeps %1").arg(MeterDate(field->date()));
    if (typed->isEmpty()) Refuse(field, label, QStringLiteral("needs a day, and ") + keeps, true);
    Refuse(field, label, QStringLiteral("needs a day there is: %1 is none, and %2").arg(ShortName(*typed), keeps));
  }
  return field->date();
}

// A sign is allowed only when lo is negative; with lo 0, "-5" fails the pattern rather than the
// range, and both give the same message.
qint64 CheckedNumber(QLineEdit* field, const QString& label, qint64 lo, qint64 hi) {
  const QString text = field->text();
  bool ok = IsWholeNumber(text, lo < 0);
  // toLongLong still runs after the pattern matched, because a digit string too long for qint64
  // sets ok to false; the 0 is never returned.
  const qint64 value = ok ? text.toLongLong(&ok) : 0;
  // With lo 1 and hi 65535, "70000" matches the pattern but exceeds hi and is refused as "needs a
  // whole number from 1 to 65535".
  if (!ok || value < lo || value > hi) {
    Refuse(field, label, QStringLiteral("needs a whole number from %1 to %2").arg(lo).arg(hi),
           text.isEmpty());
  }
  return value;
}

// An ActionError from StrToInt becomes a refusal naming the field; other exceptions pass through
// unchanged.
qint64 CheckedWholeNumber(QLineEdit* field, const QString& label, const QString& rule) {
  try {
    return StrToInt(field->text());
  } catch (const ActionError&) {
    Refuse(field, label, QStringLiteral("needs a whole number (%1)").arg(rule), field->text().isEmpty());
  }
}

QTime CheckedTime(QLineEdit* field, const QString& label) {
  try {
    return StrToTime(field->text());
  } catch (const ActionError&) {
    Refuse(field, label, QStringLiteral("needs a time of day as hh:mm"), field->text().isEmpty());
  }
}

// The identifier is accepted only when some item's text yields the same identifier; an empty
// identifier skips the loop and is refused as missing.
QString CheckedItem(QComboBox* list, const QString& label, const QString& what) {
  const QString id = ItemId(list);
  for (int i = 0; i < list->count() && !id.isEmpty(); ++i) {
    if (IDPlantaSeleccionada(list->itemText(i)) == id) return id;
  }
  RefuseUnknownItem(list, label, what);
}

// An empty identifier is refused as missing data; otherwise the rule names it: what "plant" and id
// "9" give "…; there is no plant 9".
void RefuseUnknownItem(QComboBox* list, const QString& label, const QString& what) {
  const QString id = ItemId(list);
  const QString rule = QStringLiteral("needs one of the %1s of its list").arg(what);
  if (id.isEmpty()) Refuse(list, label, rule, true);
  Refuse(list, label, rule + QStringLiteral("; there is no %1 %2").arg(what, ShortName(id)));
}

QString CheckedChoice(QComboBox* list, const QString& label, const QStringList& allowed) {
  const QString text = list->currentText();
  if (!allowed.contains(text)) {
    QStringList shown = allowed;
    // The last choice is split off so the rule reads as a list: allowed {"A", "B", "C"} gives
    // "needs A, B or C".
    const QString last = shown.takeLast();
    Refuse(list, label,
           QStringLiteral("needs %1 or %2").arg(shown.join(QStringLiteral(", ")), last), text.isEmpty());
  }
  return text;
}

// Names are compared by content through qstrcmp, so equal names from different literals match.
bool HasColumn(const FormRow& row, const char* column) {
  for (const FormColumn& c : row) {
    if (qstrcmp(c.column, column) == 0) return true;
  }
  return false;
}

// An absent column and a stored empty value both give an empty QString; HasColumn tells them
// apart.
QString ColumnValue(const FormRow& row, const char* column) {
  for (const FormColumn& c : row) {
    if (qstrcmp(c.column, column) == 0) return c.value;
  }
  return {};
}

// Keeps the row's order, which is the order of the "?" placeholders UpdateColumns writes.
db::Params ColumnValues(const FormRow& row) {
  db::Params out;
  for (const FormColumn& c : row) out.push_back(Text(c.value));
  return out;
}

FormRow LoadedRow::ToWrite(const QString& id, const FormRow& now) const {
  // A position-by-position comparison holds only against the same row and the same number of
  // columns, so anything else writes every column.
  if (!loaded_ || loaded_->id != id || loaded_->shown.size() != now.size()) return now;
  FormRow changed;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // The defaulted comparison checks both the column pointer and the value; an unchanged form
    // gives an empty row, which UpdateColumns skips.
    if (now[i] != loaded_->shown[i]) changed.push_back(now[i]);
  }
  return changed;
}

void LoadRecorded(LoadedRow& loaded, const QString& id, const std::function<void()>& load,
                  const std::function<FormRow()>& shown) {
  try {
    load();
  } catch (...) {
    loaded.Set(id, shown());
    // Rethrows the original exception after the snapshot, so the caller still sees the failure.
    throw;
  }
  loaded.Set(id, shown());
}

// Table, column and key names go into the SQL text, and the values and id go as parameters:
// columns {name, port} on "t" keyed "id" give "UPDATE t SET name = ?, port = ? WHERE id = ?".
int64_t UpdateColumns(db::Connection& conn, const char* table, const FormRow& columns, const char* key,
                      const QString& id) {
  if (columns.empty()) return 0;
  std::string sql = std::string("UPDATE ") + table + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += std::string(i == 0 ? "" : ", ") + columns[i].column + " = ?";
  }
  sql += std::string(" WHERE ") + key + " = ?";
  db::Params params = ColumnValues(columns);
  params.push_back(Text(id));
  return conn.Execute(sql, params);
}

// Only "Nueva" and "Borrar" are told apart; any other action reads as a failed save. Action
// "Borrar", thing "connection" and id "7" give "Connection 7 was not deleted."
QString ActionFailureText(const QString& action, const QString& thing, const QString& id) {
  if (action == QLatin1String("Nueva")) return QStringLiteral("The new %1 was not created.").arg(thing);
  const QString named = thing.left(1).toUpper() + thing.mid(1) + QLatin1Char(' ') + id;
  if (action == QLatin1String("Borrar")) return QStringLiteral("%1 was not deleted.").arg(named);
  return QStringLiteral("%1 was not saved.").arg(named);
}

QString ShortName(const QString& name) {
  // A name of exactly kMaxText characters stays whole; a longer one keeps kMaxText characters plus
  // the ellipsis, kMaxText + 1 in all.
  return name.size() <= kMaxText ? name : name.left(kMaxText) + QChar(0x2026);
}

QString Named(const QString& thing, const QString& id, const QString& name) {
  const QString named = thing + QLatin1Char(' ') + id;
  return name.isEmpty() ? named : named + QStringLiteral(" - ") + ShortName(name);
}

// Only exactly 1 takes the singular, so 0 gives "0 connections".
QString Counted(qint64 n, const QString& one, const QString& many) {
  return QString::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

}  // namespace calv::mgmt
