#pragma once
// Building blocks of the program's windows: lists whose text can also be typed, text fields,
// check boxes, date fields, read-only grids, and the identifier taken back from a list's text.

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QTableWidget>

#include <functional>

namespace calv::mgmt {

// Base of the program's windows. A dialog hides itself while it is destroyed, and a list that
// loses the focus then may report a choice; by that time the window's own part is gone, so
// its controls are disconnected from it first.
class TForm : public QDialog {
  Q_OBJECT

 public:
  using QDialog::QDialog;
  ~TForm() override;
};

// The same for any window: disconnects the window's controls from it.
void DisconnectControls(QWidget* window);

// A list whose text can be typed; nothing chosen, with a hint shown while it is empty. Its
// width does not follow its longest item, and the wheel changes it only when it has the
// focus (WheelOnlyWithFocus).
QComboBox* MakeCombo(QWidget* parent, const char* name, const QString& hint, const QStringList& items = {});
// The same list as the only content of a group, under a caption.
QComboBox* CaptionedCombo(QGroupBox* box, const QString& caption, const char* name, const QString& hint,
                          const QStringList& items = {});
// A text field that takes at most kMaxText characters (CapLength).
QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text = {}, const QString& hint = {});
// The most characters the operator can type into a field. What is pasted, dropped or composed
// into it is never cut to that length: the field makes room for all of it, so that what it
// shows is what was put in, and a save refuses a text too long by the field's name.
void CapLength(QLineEdit* field, int characters);
// Lets a field take only decimal digits, at most `digits` of them typed, after a "-" or "+"
// when `sign` is set.
void NumbersOnly(QLineEdit* field, int digits, bool sign = false);
// Shows a stored value whole, also when it is longer than the field lets the operator type:
// cut short, it would show another value, and be written cut short where it is part of a
// longer one.
void ShowStored(QLineEdit* field, const QString& value);
QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& text);
// A date field shown as day/month/year. Typed, it takes only a day there is: a day the month
// lacks ("31/02/2026") is never moved to another day (the month's last, or day 3 of another
// month), but given up, and the field keeps the date it had and remembers what was typed.
class TDatePicker : public QDateEdit {
  Q_OBJECT

 public:
  explicit TDatePicker(QWidget* parent = nullptr);

  // The day-month-year text last typed that names no day and was given up, or the one the
  // field still shows; empty when there is none. Taken once: a save that refuses it names it,
  // and the next one takes the date the field keeps.
  QString TakeTypedNoDay();

  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  // Remembers the text shown when it names no day, before the field gives it up.
  void KeepTypedNoDay();

  QString typedNoDay_;
};

// A date picker (TDatePicker) with a calendar to pick from; the wheel changes it only when it
// has the focus.
TDatePicker* DatePicker(QWidget* parent, const char* name);

// A field whose value the wheel would change (a list, a date, a number) takes the focus only
// by a click or the keyboard, and the wheel changes it only while it has the focus: turned
// over it otherwise, the wheel scrolls the page the field is on, so scrolling a long editor
// never edits what passes under the pointer.
void WheelOnlyWithFocus(QWidget* field);

// The body of a window whose fields may not fit a small screen: a scroll area filling the
// window, with `footer` (its buttons, say) below it and always in view. The window keeps the
// size it is given, and what does not fit scrolls. The window's own layout is made here;
// the caller lays its fields out on the returned body.
QWidget* ScrollingBody(QWidget* window, QLayout* footer = nullptr);

// A check box as the databases store it: "1" checked, "0" not.
QString FlagText(const QCheckBox* box);

// A grid of texts the operator reads but does not edit: 20-pixel rows without row headers or
// wrapping, grey left-aligned column headers. Whenever a column is resized, `applyWidths` runs
// once the event has been handled, so the grid keeps its own column widths.
void SetUpReadOnlyGrid(QTableWidget* grid, QObject* context, std::function<void()> applyWidths);
// Puts an empty item into every cell of the grid.
void EmptyCells(QTableWidget* grid);

// Runs `fn` when the operator picks an item or types into the list; changes made by the
// program do not count.
void OnUserChange(QComboBox* combo, QObject* context, std::function<void()> fn);
// Runs `fn` when the operator picks an item from the list.
void OnUserPick(QComboBox* combo, QObject* context, std::function<void()> fn);

void ClearCombo(QComboBox* combo);

// The identifier part of a list's text; empty when the text is.
QString ItemId(const QComboBox* combo);
// The same, but an empty text is an error: an item must have been chosen or typed.
QString RequiredItemId(const QComboBox* combo);

}  // namespace calv::mgmt
