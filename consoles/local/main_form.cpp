// The window's start-up, its pages and its notices. The other parts of the window:
// tile_pages.cpp (start page, instance and plant lists), log_view.cpp (the consoles and the
// live-log reader), menu_actions.cpp (what the menus do) and command_flow.cpp (the plant and
// service controls and what follows them).
#include "main_form.h"

#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QSysInfo>
#include <QVBoxLayout>
#include <algorithm>

#include "form_parts.h"
#include "reply_text.h"

namespace calv::pontiva {

TSysinfo GetLocalSysinfo() {
  TSysinfo info;
  info.AppVersion = QString("%1.%2").arg(PONTIVA_VERSION_MAJOR).arg(PONTIVA_VERSION_MINOR);
  info.OS = QSysInfo::prettyProductName();
  return info;
}

// ---------------------------------------------------------------------------------------
// Start-up and pages.

TMainForm::TMainForm(TMainFormOptions options, QWidget* parent) : QMainWindow(parent), options_(std::move(options)) {
  setObjectName("MainForm");
  BuildPages();
  RecMainForm->setEnabled(false);

  Sysinfo = GetLocalSysinfo();
  setWindowTitle("Service Console  Ver. " + Sysinfo.AppVersion);
  findChild<QLabel*>("LbVertipe")->setText("Version  " + Sysinfo.AppVersion);
  TabMainApp->setCurrentIndex(0);
  ShowPage(TabMenu);

  // Saved logs belong to the user, in the user's own data folder shared by programs (the
  // roaming application data on Windows; $XDG_DATA_HOME, usually ~/.local/share, here), in a
  // folder "Console" as operators know it. The Log folder is made only when saving starts.
  const QString dataFolder = options_.DataFolder.isEmpty()
                                 ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                 : options_.DataFolder;
  AppPath = QDir(dataFolder).filePath("Console");
  LogPath = QDir(AppPath).filePath("Log");
  QDir().mkpath(AppPath);

  LocalServers = QStringList{options_.BuiltInInstance};
  ASyncService = std::make_unique<TDialogService>(this);
  TCPClient = std::make_unique<console::local::TTCPClient>(*this, options_.Client);
  RecMainForm->setEnabled(true);

  DropMenu = std::make_unique<TMenu>(*this, MenuKind::MenuDropDown, 200, RecCabecera->height(), GetConsoleMenus());
  IconMenu = std::make_unique<TMenu>(*this, MenuKind::MenuIcon, 0, 0, GetMainMenus());
  RecMenu->raise();
  RecCabecera->raise();

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    orientation_ = connect(screen, &QScreen::orientationChanged, this, [this] { DropMenu->MenuHideShow(true); });
  }

  ImPause->SetImage("pause_gr");
  ImScroll->SetImage("reconnect_gr");
  ImScroll->SetOpacity(1.0);
  setMinimumSize(MinFormWidth, MinFormHeight);
  resize(900, 600);
}

TMainForm::~TMainForm() {
  // Late results of running requests must not reach a window that is going.
  ReleaseClient();
}

void TMainForm::ReleaseClient() {
  if (!TCPClient) return;
  ReadingClientLog = false;
  TCPClient.reset();
  ReleasedClient = true;
}

void TMainForm::BuildPages() {
  RecMainForm = new QWidget(this);
  RecMainForm->setObjectName("RecMainForm");
  setCentralWidget(RecMainForm);
  auto* outer = new QVBoxLayout(RecMainForm);
  outer->setContentsMargins(0, 0, 0, 0);
  TabMainApp = new QStackedWidget(RecMainForm);
  TabMainApp->setObjectName("TabMainApp");
  outer->addWidget(TabMainApp, 1);
  // Notices have a strip of their own below every page.
  FMXToast = new TToast(RecMainForm);
  outer->addWidget(FMXToast);
  Tab_Control = new QStackedWidget(TabMainApp);
  Tab_Control->setObjectName("Tab_Control");
  TabMainApp->addWidget(Tab_Control);

  TabMenu = BuildMenuPage();
  TabConnect = BuildConnectPage();
  TabClientList = BuildClientListPage();
  TabConsole = BuildConsolePage();
  for (QWidget* page : {TabMenu, TabConnect, TabClientList, TabConsole}) Tab_Control->addWidget(page);
}

void TMainForm::ShowPage(QWidget* page) { Tab_Control->setCurrentWidget(page); }

QWidget* TMainForm::CurrentPage() const { return Tab_Control->currentWidget(); }

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (width() < MinFormWidth || height() < MinFormHeight) {
    resize(std::max(width(), MinFormWidth), std::max(height(), MinFormHeight));
  }
  if (DropMenu) DropMenu->MenuHideShow(true);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  disconnect(orientation_);
  RecMainForm->setEnabled(false);
  StopreadingThread();
  ReleaseClient();
  Conex.clear();
  event->accept();
}

// ---------------------------------------------------------------------------------------
// Notices.

void TMainForm::show_toast(const std::string& text) {
  const TPlainReply plain = ExplainReply(text);
  show_toast(plain.detail.empty() ? Q(plain.sentence) : Q(plain.sentence) + " (" + Q(plain.detail) + ")");
}

void TMainForm::show_toast(const QString& text) { FMXToast->Show(text); }

void TMainForm::show_Message(const QString& text, std::function<void()> onClose, const QString& detail) {
  if (ASyncService) ASyncService->ShowMessage(text, std::move(onClose), detail);
}

void TMainForm::EnableMainForm() { RecMainForm->setEnabled(true); }

}  // namespace calv::pontiva
