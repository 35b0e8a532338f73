#pragma once
// Building blocks of the editor windows: lists whose text can also be typed, text fields,
// and the identifier taken back from a list's text.

#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <QStringList>

#include <functional>

namespace calv::mgmt {

// A list whose text can be typed; nothing chosen, with a hint shown while it is empty.
QComboBox* MakeCombo(QWidget* parent, const char* name, const QString& hint, const QStringList& items = {});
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
