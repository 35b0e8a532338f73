#pragma once
// Building blocks of the editor windows: lists whose text can also be typed, text fields,
// and the identifier taken back from a list's text.

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QString>
#include <QStringList>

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

// A list whose text can be typed; nothing chosen, with a hint shown while it is empty.
QComboBox* MakeCombo(QWidget* parent, const char* name, const QString& hint, const QStringList& items = {});
// The same list as the only content of a group, under a caption.
QComboBox* CaptionedCombo(QGroupBox* box, const QString& caption, const char* name, const QString& hint,
                          const QStringList& items = {});
QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text = {}, const QString& hint = {});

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
