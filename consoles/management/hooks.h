#pragma once
// What the management program's windows ask of the desktop: modal message boxes, running a
// window modally, the folder chooser and the clock. The program uses QtUiHooks; tests put a
// recording stand-in behind the same interface, so every message can be answered and read.

#include <QDateTime>
#include <QDialog>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace calv::mgmt {

class UiHooks {
 public:
  virtual ~UiHooks() = default;

  // A plain message with one OK button.
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  // An information box with one OK button.
  virtual void ShowInformation(QWidget* parent, const QString& text) = 0;
  // A failed action: a sentence saying what failed, with the database's (or the file's)
  // own error text as its detail.
  virtual void ShowError(QWidget* parent, const QString& what, const QString& detail) = 0;
  // A question before something that cannot be undone; true only when the operator answers
  // Yes. No is the default answer.
  virtual bool Ask(QWidget* parent, const QString& question) = 0;
  // A notice that does not stop the program: shown beside the window, which goes on working.
  virtual void ShowNotice(QWidget* parent, const QString& text) = 0;

  // Shows the window modally and returns when it is closed.
  virtual void RunModal(QDialog& window) = 0;

  // Lets the operator pick a folder, starting at `start`; nothing when cancelled.
  virtual std::optional<QString> ChooseFolder(QWidget* parent, const QString& start) = 0;

  virtual QDateTime Now() = 0;
};

// The desktop itself.
class QtUiHooks : public UiHooks {
 public:
  void ShowMessage(QWidget* parent, const QString& text) override;
  void ShowInformation(QWidget* parent, const QString& text) override;
  void ShowError(QWidget* parent, const QString& what, const QString& detail) override;
  bool Ask(QWidget* parent, const QString& question) override;
  void ShowNotice(QWidget* parent, const QString& text) override;
  void RunModal(QDialog& window) override;
  std::optional<QString> ChooseFolder(QWidget* parent, const QString& start) override;
  QDateTime Now() override;
};

// What the console menu entries open: the administrator console (with the service control)
// and the console of one meter's connection. The program opens TConsoleWindows
// (console_windows.h); tests put their own behind this.
struct ConsoleTarget {
  QString plantId;   // the selected plant
  QString meterId;   // grid column 0
  QString conxId;    // grid column 2
};

class ConsoleWindows {
 public:
  virtual ~ConsoleWindows() = default;
  // A new, not yet shown window, or null when there is none to open.
  virtual std::unique_ptr<QDialog> CreateAdminConsole(QWidget* parent) = 0;
  virtual std::unique_ptr<QDialog> CreatePlantConsole(QWidget* parent, const ConsoleTarget& target) = 0;
};

class NoConsoleWindows : public ConsoleWindows {
 public:
  std::unique_ptr<QDialog> CreateAdminConsole(QWidget*) override { return nullptr; }
  std::unique_ptr<QDialog> CreatePlantConsole(QWidget*, const ConsoleTarget&) override { return nullptr; }
};

}  // namespace calv::mgmt
