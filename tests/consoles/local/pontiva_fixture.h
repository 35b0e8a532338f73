#pragma once
// Pontiva's real window on the offscreen platform, against the real service program: a
// clock of the test's own, private data and Documents folders, and helpers that click,
// type and answer dialogs the way an operator does.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <memory>
#include <string>

#include "main_form.h"
#include "support/service_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace calv::pontiva::test {

using calv::test::ServiceProgram;
using calv::test::TempDir;
using calv::test::WaitFor;

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

class PontivaTest : public ::testing::Test {
 protected:
  // Tests that need no service leave it out.
  virtual bool NeedsService() const { return true; }

  void SetUp() override {
    if (NeedsService()) {
      service = std::make_unique<ServiceProgram>();
      ASSERT_NE(service->Port(), 0) << "the service did not start";
      ASSERT_TRUE(service->WaitForPlants());
    }
    MakeForm(NeedsService() ? "Local_ID:1 (Service) Localhost:" + std::to_string(service->Port()) : kBuiltInInstance);
  }
  void TearDown() override { form.reset(); }

  void MakeForm(const std::string& builtIn) {
    form.reset();
    TMainFormOptions o;
    o.BuiltInInstance = Q(builtIn);
    o.DataFolder = Q(data.path());
    o.DocumentsFolder = Q(documents.path());
    o.Now = [this] { return clock; };
    form = std::make_unique<TMainForm>(o);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }

  template <typename T = QWidget>
  T* Child(const QString& name) const {
    T* w = form->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }

  static void Click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
  }
  void Click(const QString& name) { Click(Child(name)); }

  // Clicks a list item as the operator does.
  static void ClickItem(QListWidget* list, const QString& text) {
    const auto found = list->findItems(text, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << text.toStdString();
    list->scrollToItem(found[0]);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(found[0]).center());
  }

  static QStringList Texts(const QListWidget* list, bool visibleOnly = false) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) {
      if (!visibleOnly || !list->item(i)->isHidden()) out << list->item(i)->text();
    }
    return out;
  }

  QString LastToast() const { return form->FMXToast->History().isEmpty() ? QString() : form->FMXToast->History().last(); }
  bool ToastShown(const QString& text) const { return form->FMXToast->History().contains(text); }

  // The dialog open now (MessageDialog or ConfirmDialog), waiting for it to appear.
  QMessageBox* Dialog(const QString& name) const {
    QMessageBox* box = nullptr;
    WaitFor([&] {
      for (QMessageBox* b : form->findChildren<QMessageBox*>(name)) {
        if (b->isVisible()) box = b;
      }
      return box != nullptr;
    });
    EXPECT_NE(box, nullptr) << "no " << name.toStdString();
    return box;
  }
  // Answers the open dialog with the button and returns its text.
  QString Answer(const QString& name, QMessageBox::StandardButton button) const {
    QMessageBox* box = Dialog(name);
    if (box == nullptr) return "(no dialog)";
    const QString text = box->text();
    QTest::mouseClick(box->button(button), Qt::LeftButton);
    WaitFor([&] { return form->findChildren<QMessageBox*>(name).isEmpty() || !box->isVisible(); });
    QApplication::processEvents();
    return text;
  }
  bool NoDialogOpen() const {
    for (QMessageBox* b : form->findChildren<QMessageBox*>()) {
      if (b->isVisible()) return false;
    }
    return true;
  }

  // Start page -> connect page -> plant list.
  void ConnectToService() {
    Click("LyTabMenu0");
    ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect && form->RdapList->count() == 1; }));
    Click("LyConnect1");
    ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabClientList && form->ClientList->count() == 4; }))
        << "page " << form->CurrentPage()->objectName().toStdString() << ", toasts "
        << form->FMXToast->History().join(" | ").toStdString();
    ASSERT_TRUE(form->RecMainForm->isEnabled());
  }

  // Opens the consoles of a listed entry (CONSULTAR) and waits for its consoles' status lines.
  void Open(const QString& entry, int consoles) {
    ClickItem(form->ClientList, entry);
    Click("LyClientOpen");
    ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConsole && form->TabConsoleMain->count() == consoles; }));
    ASSERT_TRUE(WaitFor([&] { return Memo(consoles - 1).contains("***** Thread Status : "); }));
  }

  QPlainTextEdit* MemoWidget(int tab) const { return form->Lrx.at(static_cast<std::size_t>(tab)).M; }
  QString Memo(int tab) const { return MemoWidget(tab)->toPlainText(); }
  QStringList MemoLines(int tab) const { return Memo(tab).split('\n'); }

  void SelectTab(int tab) { form->TabConsoleMain->tabBar()->setCurrentIndex(tab); }

  // Opens the drop-down menu and clicks the row with that label.
  void Menu(const QString& label) {
    if (form->RecMenu->isHidden()) Click(form->ImCabecera);
    ASSERT_TRUE(form->RecMenu->isVisible());
    for (int i = 0; i < DropMenuItems; ++i) {
      auto* row = Child<QFrame>(QString("LyMenu%1").arg(i));
      auto* label2 = Child<QLabel>(QString("LbMenu%1").arg(i));
      if (row->isVisible() && label2->text() == label) {
        Click(row);
        return;
      }
    }
    FAIL() << "no menu row " << label.toStdString();
  }

  std::unique_ptr<ServiceProgram> service;
  TempDir data;
  TempDir documents;
  QDateTime clock = QDateTime(QDate(2026, 12, 12), QTime(10, 0));
  std::unique_ptr<TMainForm> form;
};

}  // namespace calv::pontiva::test
