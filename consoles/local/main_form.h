#pragma once
// The local console's one window: connect to a service instance on this machine, pick one of
// its plants and follow its live logs, one console for the plant itself and one per thread.
// From the console page the operator pauses, clears, exports and saves logs, and through the
// drop-down menu stops or restarts the plant, stops one connection or reloads the service.
//
// The class is one window, written in parts: main_form.cpp (start-up, pages, notices),
// tile_pages.cpp (the tile view: start page, instance and plant lists), log_view.cpp (the
// consoles and their live-log reader), menu_actions.cpp (the menus' actions) and
// command_flow.cpp (controls, their outcomes and the plant list kept in step after them).

#include <QDateTime>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "cmd_connection.h"
#include "identity.h"
#include "menu_builder.h"
#include "tcp_client_local.h"
#include "widgets.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QStackedWidget;
class QTabWidget;

namespace calv::pontiva {

using console::TClientStatus;
using console::Tdata;

// The instance every console knows without asking.
inline constexpr char kBuiltInInstance[] = "Local_ID:1 (Service) Localhost:8088";
inline constexpr int MinFormWidth = 700;
inline constexpr int MinFormHeight = 450;
inline constexpr int LogPausedFlag = 0x8000;
inline constexpr int kListItemHeight = 40;
// Item data roles of the instance and plant lists.
inline constexpr int kTagStringRole = Qt::UserRole;
inline constexpr int kDetailRole = Qt::UserRole + 1;

struct TSysinfo {
  QString AppVersion;
  QString DeviceType;
  QString OS;
};
TSysinfo GetLocalSysinfo();

// One console tab: its memo and the file name of its saved log.
struct TconsoleView {
  QPlainTextEdit* M = nullptr;
  QString Lname;
};

// What the program fixes and tests choose.
struct TMainFormOptions {
  QString BuiltInInstance = kBuiltInInstance;
  // The local clock (saving stops 24 hours after it began).
  std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
  // The per-user data folder the "Console" folder goes into; empty: the system's.
  QString DataFolder;
  // Where exported logs are proposed; empty: the user's Documents folder.
  QString DocumentsFolder;
  console::TClientOptions Client;
};

class TMainForm : public QMainWindow, public console::local::TLocalConsoleView {
 public:
  explicit TMainForm(TMainFormOptions options = {}, QWidget* parent = nullptr);
  ~TMainForm() override;

  // --- Results of the command-port client (TLocalConsoleView), on the GUI thread.
  void EnableMainForm() override;
  void UpdateRdapList(const std::vector<std::string>& list) override;
  void ShowClientThreads(const std::vector<std::string>& list) override;
  void ShowNotRunningClient(TClientStatus status, const std::string& text) override;
  // A notice from the client: an error text of a request is told in plain words, the text
  // as it came in brackets.
  void show_toast(const std::string& text) override;
  void SetThStatus(const std::string& key, const std::string& status) override;
  void Log(const std::string& key, const std::string& line) override;
  void showtime(const std::string& text) override;
  bool IsReadingClientLog() const override { return ReadingClientLog; }
  void ReaderEnded(bool byItself) override;
  void RestartClientDone(bool ok, const std::string& text) override;
  void ReloadServiceDone(bool ok, const std::string& text) override;
  void StopClientDone(bool ok, const std::string& text) override;

  // --- Operations of the form.
  void SelectClients(const std::vector<std::string>& list);
  void OpenClient(bool save);
  QString AddConsoleTab(const Tdata& d);
  void ClearConsoleTabs();
  void StartReadingThread(bool DontUpdateInfo);
  void StopreadingThread();
  void DoConsoleBack();
  // A notice, shown as it is.
  void show_toast(const QString& text);
  // `detail` (the reply as it came) is offered behind the dialog's details button.
  void show_Message(const QString& text, std::function<void()> onClose = {}, const QString& detail = {});
  // The plant list replaced by these identity lines, the service's own entry first, the
  // filter kept; with keepSelection the selected plant stays selected when still listed.
  void FillClientList(const std::vector<std::string>& list, bool keepSelection);
  // The identifiers of the listed entries.
  QStringList ListedPlants() const;
  // Asks for the plant list every second (the first time after delayMs), each answer
  // replacing the list shown without a change of page, until the list holds every expected
  // identifier or `tries` requests have been made. With untilGone, a complete list counts
  // only after one that was not (the service went away and came back). A later call replaces
  // an earlier one.
  void FollowPlantList(QStringList expected, int tries, int delayMs, bool untilGone);
  bool FollowingPlantList() const { return followingList_; }

  // --- Actions of the menus.
  void exConPlant();
  void exConThread();
  void exConBack();
  void exConGoback();
  void exConReload();
  void exConClientRestart();
  void exConClientStopMsg(const QString& prefix);
  void exConClientStop();
  void exConThStop();
  void exConClearLog();
  void exConPauseLog();
  void exConScroll();
  void exConExportLog();
  void exConnect();
  void exServerList();
  void exParams();
  void exAbout();
  void exPassword();
  void exLocalServer();

  // --- What the menus and tests reach.
  void ShowPage(QWidget* page);
  QWidget* CurrentPage() const;
  QWidget* TabMenu = nullptr;
  QWidget* TabConnect = nullptr;
  QWidget* TabClientList = nullptr;
  QWidget* TabConsole = nullptr;
  QWidget* RecMainForm = nullptr;
  QFrame* RecMenu = nullptr;
  QFrame* RecCabecera = nullptr;
  QWidget* ConsoleArea = nullptr;
  TImage* ImCabecera = nullptr;
  TImage* ImPause = nullptr;
  TImage* ImScroll = nullptr;
  TImage* ImSaving = nullptr;
  QLabel* LbID_Consola = nullptr;
  QLabel* LbTime = nullptr;
  QLabel* ServerInfo = nullptr;
  QListWidget* RdapList = nullptr;
  QListWidget* ClientList = nullptr;
  QLineEdit* SearchBox = nullptr;
  QTabWidget* TabConsoleMain = nullptr;
  TToast* FMXToast = nullptr;
  std::unique_ptr<TDialogService> ASyncService;
  std::unique_ptr<TMenu> DropMenu;
  std::unique_ptr<TMenu> IconMenu;

  TSysinfo Sysinfo;
  QString AppPath;
  QString LogPath;
  QStringList LocalServers;
  QString RDIP;
  int RDPort = 0;
  Tdata Client;
  QStringList Conex;
  std::vector<TconsoleView> Lrx;
  bool ReadingClientLog = false;
  bool ReleasedClient = true;
  bool SaveToDisk = false;
  QDateTime SaveStarted;
  QString SaveFolder;
  bool ScrollOn = false;
  std::unique_ptr<console::local::TTCPClient> TCPClient;

  // The console of the selected tab; -1 when that tab has none.
  int SelectedConsole() const;
  static bool IsPaused(const QPlainTextEdit* memo);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildPages();
  QWidget* BuildMenuPage();
  QWidget* BuildConnectPage();
  QWidget* BuildClientListPage();
  QWidget* BuildConsolePage();
  void ConnectClick();
  void ClientListFilter(const QString& text);
  QListWidgetItem* SelectedItem(QListWidget* list) const;
  void BackClick();
  void MenuBackClick();
  void CabeceraClick();
  void TabConsoleMainChange();
  void SaveLogClick();
  void RefreshClick();
  void AddMemoLine(QPlainTextEdit* memo, const QString& line);
  int FindConsole(const QString& key) const;
  void SetPaused(QPlainTextEdit* memo, bool paused);
  void ReleaseClient();
  // Asks for the plant list of the connected instance; SelectClients shows it.
  void RequestPlantList();
  // Disables the window and asks `question`: yes hides the drop-down panel, stops the log
  // reader and sends the control; no enables the window again.
  void ConfirmControl(const QString& question, std::function<void()> send);
  // A control's outcome in a dialog: `okText` when it went through, else the error told in
  // plain words with the reply as its detail.
  void ShowOutcome(bool ok, const QString& okText, const std::string& error, std::function<void()> onClose);
  QDateTime Now() const { return options_.Now(); }

  TMainFormOptions options_;
  QStackedWidget* TabMainApp = nullptr;
  QStackedWidget* Tab_Control = nullptr;
  int tabSerial_ = 0;
  int followGeneration_ = 0;
  bool followingList_ = false;
  QMetaObject::Connection orientation_;
};

}  // namespace calv::pontiva
