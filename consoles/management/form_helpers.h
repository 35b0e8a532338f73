#pragma once
// Building blocks of the program's windows: lists whose text can also be typed, text fields,
// check boxes, date fields, read-only grids, and the identifier taken back from a list's text.

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QTableWidget>

#include <functional>
#include <optional>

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
// focus (WheelOnlyWithFocus). Its text field takes what is typed as TakesWhole says, and
// completes nothing by itself.
QComboBox* MakeCombo(QWidget* parent, const char* name, const QString& hint, const QStringList& items = {});
// The same list as the only content of a group, under a caption.
QComboBox* CaptionedCombo(QGroupBox* box, const QString& caption, const char* name, const QString& hint,
                          const QStringList& items = {});
// A text field (TakesWhole).
QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text = {}, const QString& hint = {});
// A field holds what the operator typed, pasted, dropped or composed into it, every key and
// character of it, however long: a key past a length or a character a value cannot hold is
// not dropped, nor is a paste cut or put beside the text it was to replace. What the field
// shows is what a save reads, and the save refuses, naming the field, what the service cannot
// use; a stored value of any length is shown whole.
void TakesWhole(QLineEdit* field);
QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& text);

// A date field: a text field showing day/month/year, and a button opening a calendar to pick
// a day from. The text is the operator's: nothing in it is moved, rolled or completed while it
// is typed, and the day it names is the field's date, however it got there (typed over the
// whole text, which a click or Tab into the field selects; typed with or without "/"; pasted).
// A text that names no day ("31/02/2026", "15/03") is given up only by TakeTypedNoDay, which a
// save runs: the field then shows again the date the program last gave it, the stored one.
// The wheel (while the field has the focus) and the Up and Down keys move it by a day.
class TDatePicker : public QWidget {
  Q_OBJECT

 public:
  explicit TDatePicker(QWidget* parent = nullptr);

  // The day the text names, or the date the field keeps when it names none.
  QDate date() const;
  // Shows the date and keeps it: the date the field goes back to when what is typed is given
  // up.
  void setDate(const QDate& date);
  QString text() const;
  QLineEdit* Edit() const { return edit_; }

  // Nothing when the text names a day. Otherwise the text typed (trimmed; empty when there is
  // none), and the field shows the date it keeps again.
  std::optional<QString> TakeTypedNoDay();

 signals:
  // The day the field names changed: typed, picked, moved or set.
  void dateChanged(const QDate& date);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  // Shows a day the operator chose (picked, moved to) without keeping it.
  void Show(const QDate& date);
  void StepDays(int days);
  // Tells a day the text names that was not told yet.
  void Announce();

  QLineEdit* edit_;
  QDate kept_;
  QDate told_;
  // A click gave the field the focus: when it ends without selecting, the whole text is selected.
  bool selectOnRelease_ = false;
};

// A date picker (TDatePicker) named `name`; the wheel changes it only when it has the focus.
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
