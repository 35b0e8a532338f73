/*
 * Implements QtUiHooks with Qt dialogs, each titled with the application name. Messages, errors
 * and yes/no questions block until they are answered. A notice is non-modal and deletes itself
 * when closed. The rest chooses a folder or reads the current time.
 */
#include "management/hooks.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

namespace calv::mgmt {

namespace {
// Shown with exec, so the call returns only once the operator closes the box.
void Box(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, QApplication::applicationName(), text, QMessageBox::Ok, parent);
  box.exec();
}
}  // namespace

void QtUiHooks::ShowMessage(QWidget* parent, const QString& text) { Box(parent, QMessageBox::NoIcon, text); }

void QtUiHooks::ShowInformation(QWidget* parent, const QString& text) {
  Box(parent, QMessageBox::Information, text);
}

// what is the main text, and detail the smaller informative text below it; both can be selected
// with the mouse for copying.
void QtUiHooks::ShowError(QWidget* parent, const QString& what, const QString& detail) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), what, QMessageBox::Ok, parent);
  box.setInformativeText(detail);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
}

bool QtUiHooks::Ask(QWidget* parent, const QString& question) {
  // No is the default button, so only an explicit Yes returns true.
  return QMessageBox::question(parent, QApplication::applicationName(), question, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

// Returns at once: the box belongs to parent, deletes itself when closed, and is shown on the
// event loop's next pass.
void QtUiHooks::ShowNotice(QWidget* parent, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, QApplication::applicationName(), text, QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("Notice"));
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Once the window it speaks of is up.
  QTimer::singleShot(0, box, [box] { box->show(); });
}

void QtUiHooks::RunModal(QDialog& window) { window.exec(); }

std::optional<QString> QtUiHooks::ChooseFolder(QWidget* parent, const QString& start) {
  const QString dir = QFileDialog::getExistingDirectory(parent, QString(), start);
  // A cancelled dialog gives an empty path, which becomes no value.
  if (dir.isEmpty()) return std::nullopt;
  return dir;
}

QDateTime QtUiHooks::Now() { return QDateTime::currentDateTime(); }

}  // namespace calv::mgmt
