#pragma once
// What the editors check before they write, and how they write only what the operator
// changed: a refused field with the rule it breaks, the checks of texts, numbers, times and
// list items, and the columns a form holds compared with those it held when it loaded a row.

#include <QComboBox>
#include <QDate>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "db/db.h"

namespace calv::mgmt {

class TDatePicker;

// The longest name or text a field takes, and the longest folder path.
inline constexpr int kMaxText = 100;
inline constexpr int kMaxPath = 4096;

// A value the service could not use. The message names the field and its rule; the window
// shows it, puts the focus on the field and saves nothing.
class FieldRefused : public std::runtime_error {
 public:
  FieldRefused(QWidget* field, const QString& message)
      : std::runtime_error(message.toStdString()), field_(field), message_(message) {}
  QWidget* Field() const { return field_; }
  const QString& Message() const { return message_; }

 private:
  QWidget* field_;
  QString message_;
};

// Refuses `field`: "<label>" and the rule, after "¡Faltan datos!" when the field is empty.
[[noreturn]] void Refuse(QWidget* field, const QString& label, const QString& rule, bool empty = false);

// A text of at most `max` characters; with `required`, not empty either.
QString CheckedText(QLineEdit* field, const QString& label, bool required = false, int max = kMaxText);
// The same, on one line: no line break, tab or other control character (HoldsControlCharacter),
// for a text written as typed that reports and files show.
QString CheckedLine(QLineEdit* field, const QString& label, bool required = false, int max = kMaxText);
// The day a date field names. A text that names none is refused, and the field shows again the
// date it keeps (the stored one), which the message names.
QDate CheckedDate(TDatePicker* field, const QString& label);
// A whole number from `lo` to `hi` (decimal digits, a sign only when `lo` is below 0).
qint64 CheckedNumber(QLineEdit* field, const QString& label, qint64 lo, qint64 hi);
// A whole number of any size the service reads (a signed 32-bit one); `rule` tells what
// becomes of it.
qint64 CheckedWholeNumber(QLineEdit* field, const QString& label, const QString& rule);
QTime CheckedTime(QLineEdit* field, const QString& label);
// The identifier of a list's text, which must be that of one of the list's items (`what`
// names one: "plant").
QString CheckedItem(QComboBox* list, const QString& label, const QString& what);
// Refuses a list whose text names no `what` there is, naming the identifier typed.
[[noreturn]] void RefuseUnknownItem(QComboBox* list, const QString& label, const QString& what);
// The list's text, which must be one of `allowed`.
QString CheckedChoice(QComboBox* list, const QString& label, const QStringList& allowed);

// The columns a form writes, each with the value the form holds for it, in writing order.
struct FormColumn {
  const char* column;
  QString value;
  bool operator==(const FormColumn&) const = default;
};
using FormRow = std::vector<FormColumn>;

bool HasColumn(const FormRow& row, const char* column);
QString ColumnValue(const FormRow& row, const char* column);
db::Params ColumnValues(const FormRow& row);

// The values a form showed right after it loaded one row, so that a save writes only what
// the operator changed: whatever the form shows the same is read back from the row.
class LoadedRow {
 public:
  void Set(const QString& id, FormRow shown) { loaded_ = Loaded{id, std::move(shown)}; }
  void Clear() { loaded_.reset(); }
  // The columns of `now` to write into row `id`: those that differ from what the form showed
  // when it loaded that row; all of them when it holds no row or another one.
  FormRow ToWrite(const QString& id, const FormRow& now) const;

 private:
  struct Loaded {
    QString id;
    FormRow shown;
  };
  std::optional<Loaded> loaded_;
};

// Runs `load` (which fills a form from row `id`) and then records in `loaded` what the form
// shows, also when the loading stops part-way: the fields it did not reach count as shown.
void LoadRecorded(LoadedRow& loaded, const QString& id, const std::function<void()>& load,
                  const std::function<FormRow()>& shown);

// "UPDATE <table> SET <column> = ?, ... WHERE <key> = ?" for the given columns; nothing runs
// when there are none. Returns the rows written.
int64_t UpdateColumns(db::Connection& conn, const char* table, const FormRow& columns, const char* key,
                      const QString& id);

// What failed when an editor's action ("Nueva", "Editar" or "Borrar") on `thing` ("plant")
// `id` fails: "The new plant was not created.", "Plant 2 was not saved.", "Plant 2 was not
// deleted.".
QString ActionFailureText(const QString& action, const QString& thing, const QString& id);

// A stored name as a question shows it: at most kMaxText characters, "…" for the rest.
QString ShortName(const QString& name);

// "Plant 2 - Sur" (the name as ShortName shows it), or "Plant 2" when the name is empty.
QString Named(const QString& thing, const QString& id, const QString& name);

// "1 connection", "2 connections": a count with its noun.
QString Counted(qint64 n, const QString& one, const QString& many);

}  // namespace calv::mgmt
