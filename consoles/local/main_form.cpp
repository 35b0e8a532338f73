#include "main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QSysInfo>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "log_files.h"

namespace calv::pontiva {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

const char kCRLF[] = "\r\n";

// Items of the instance and plant lists: the text with its detail below, 40 pixels high.
class DetailDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString detail = index.data(kDetailRole).toString();
    opt.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
    const QRect r = option.rect.adjusted(8, 2, -8, -2);
    const bool selected = option.state & QStyle::State_Selected;
    p->save();
    p->setPen(selected ? option.palette.highlightedText().color() : option.palette.text().color());
    QFont bold = option.font;
    bold.setBold(true);
    p->setFont(bold);
    p->drawText(QRect(r.left(), r.top(), r.width(), r.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                index.data(Qt::DisplayRole).toString());
    QFont small = option.font;
    small.setPointSizeF(option.font.pointSizeF() * 0.85);
    p->setFont(small);
    p->setPen(selected ? option.palette.highlightedText().color() : option.palette.placeholderText().color());
    p->drawText(QRect(r.left(), r.top() + r.height() / 2, r.width(), r.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                detail);
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kListItemHeight};
  }
};

QListWidgetItem* NewListItem(const QString& text, const QString& tag, const QString& detail) {
  auto* item = new QListWidgetItem(text);
  item->setData(kTagStringRole, tag);
  item->setData(kDetailRole, detail);
  item->setSizeHint(QSize(0, kListItemHeight));
  return item;
}

QLabel* HeaderLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setMinimumHeight(40);
  label->setStyleSheet("QLabel { background: #cfd8dc; color: #263238; font-weight: bold; padding-left: 10px; }");
  return label;
}

}  // namespace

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

  FMXToast = new TToast(RecMainForm);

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

void TMainForm::RequestPlantList() {
  TCPClient->GetClients(S(RDIP), RDPort, [this](const std::vector<std::string>& l) { SelectClients(l); });
}

void TMainForm::BuildPages() {
  RecMainForm = new QWidget(this);
  RecMainForm->setObjectName("RecMainForm");
  setCentralWidget(RecMainForm);
  auto* outer = new QVBoxLayout(RecMainForm);
  outer->setContentsMargins(0, 0, 0, 0);
  TabMainApp = new QStackedWidget(RecMainForm);
  TabMainApp->setObjectName("TabMainApp");
  outer->addWidget(TabMainApp);
  Tab_Control = new QStackedWidget(TabMainApp);
  Tab_Control->setObjectName("Tab_Control");
  TabMainApp->addWidget(Tab_Control);

  TabMenu = BuildMenuPage();
  TabConnect = BuildConnectPage();
  TabClientList = BuildClientListPage();
  TabConsole = BuildConsolePage();
  for (QWidget* page : {TabMenu, TabConnect, TabClientList, TabConsole}) Tab_Control->addWidget(page);
}

QWidget* TMainForm::BuildMenuPage() {
  auto* page = new QWidget;
  page->setObjectName("TabMenu");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  auto* top = HeaderLabel("LbTabMenuTop", "", page);
  OnClick(top, [this] { CabeceraClick(); });
  v->addWidget(top);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(16, 16, 16, 16);
  for (int i = 0; i < kIconMenuItems; ++i) {
    auto* tile = new TTile(QString("LyTabMenu%1").arg(i), "", "", page, true);
    tile->Image()->setObjectName(QString("ImTabMenu%1").arg(i));
    tile->Label()->setObjectName(QString("LbTabMenu%1").arg(i));
    tile->setFrameShape(QFrame::StyledPanel);
    tile->setFixedSize(150, 100);
    OnClick(tile, [this, tile] { IconMenu->SubmenuClicked(tile->property("Tag").toInt()); });
    grid->addWidget(tile, i / 4, i % 4, Qt::AlignLeft | Qt::AlignTop);
  }
  grid->setColumnStretch(4, 1);
  v->addLayout(grid);
  v->addStretch(1);
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(16, 4, 16, 8);
  auto* appName = new QLabel("Service Console", page);
  appName->setObjectName("LbAppName");
  auto* version = new QLabel(page);
  version->setObjectName("LbVertipe");
  auto* back = new TTile("LyTabMenuBack", "back", "ATRAS", page);
  back->setFrameShape(QFrame::StyledPanel);
  OnClick(back, [this] { MenuBackClick(); });
  bottom->addWidget(appName);
  bottom->addWidget(version);
  bottom->addStretch(1);
  bottom->addWidget(back);
  v->addLayout(bottom);
  return page;
}

QWidget* TMainForm::BuildConnectPage() {
  auto* page = new QWidget;
  page->setObjectName("TabConnect");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  auto* top = HeaderLabel("LbConnectTop", "Conexion:", page);
  OnClick(top, [this] { CabeceraClick(); });
  v->addWidget(top);
  RdapList = new QListWidget(page);
  RdapList->setObjectName("RdapList");
  RdapList->setItemDelegate(new DetailDelegate(RdapList));
  v->addWidget(RdapList, 1);
  auto* bottom = new QHBoxLayout;
  auto* back = new TTile("LyConnectBack", "", "ATRAS", page);
  auto* connectTile = new TTile("LyConnect1", "", "CONECTAR", page);
  for (TTile* t : {back, connectTile}) t->setFrameShape(QFrame::StyledPanel);
  back->Image()->SetImage("back");
  connectTile->Image()->SetImage("program");
  OnClick(back, [this] { BackClick(); });
  OnClick(connectTile, [this] { ConnectClick(); });
  bottom->addWidget(back);
  bottom->addStretch(1);
  bottom->addWidget(connectTile);
  v->addLayout(bottom);
  return page;
}

QWidget* TMainForm::BuildClientListPage() {
  auto* page = new QWidget;
  page->setObjectName("TabClientList");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  ServerInfo = HeaderLabel("ServerInfo", "", page);
  OnClick(ServerInfo, [this] { CabeceraClick(); });
  v->addWidget(ServerInfo);
  SearchBox = new QLineEdit(page);
  SearchBox->setObjectName("SearchBox");
  SearchBox->setClearButtonEnabled(true);
  connect(SearchBox, &QLineEdit::textChanged, this, [this](const QString& t) { ClientListFilter(t); });
  v->addWidget(SearchBox);
  ClientList = new QListWidget(page);
  ClientList->setObjectName("ClientList");
  ClientList->setItemDelegate(new DetailDelegate(ClientList));
  v->addWidget(ClientList, 1);
  auto* bottom = new QHBoxLayout;
  auto* back = new TTile("LyClientBack", "back", "ATRAS", page);
  auto* open = new TTile("LyClientOpen", "display_gr", "CONSULTAR", page);
  auto* refresh = new TTile("LyClientRefresh", "reconnect_gr", "REFRESCAR", page);
  auto* save = new TTile("LyClientSave", "save", "GUARDAR LOG", page);
  for (TTile* t : {back, open, refresh, save}) t->setFrameShape(QFrame::StyledPanel);
  OnClick(back, [this] { ShowPage(TabConnect); });
  OnClick(open, [this] { OpenClient(false); });
  OnClick(refresh, [this] { RefreshClick(); });
  OnClick(save, [this] { SaveLogClick(); });
  bottom->addWidget(back);
  bottom->addStretch(1);
  bottom->addWidget(open);
  bottom->addWidget(refresh);
  bottom->addWidget(save);
  v->addLayout(bottom);
  return page;
}

QWidget* TMainForm::BuildConsolePage() {
  auto* page = new QWidget;
  page->setObjectName("TabConsole");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  RecCabecera = new QFrame(page);
  RecCabecera->setObjectName("RecCabecera");
  RecCabecera->setFixedHeight(40);
  RecCabecera->setStyleSheet("#RecCabecera { background: #cfd8dc; } QLabel { color: #263238; font-weight: bold; }");
  auto* bar = new QHBoxLayout(RecCabecera);
  bar->setContentsMargins(0, 0, 8, 0);
  auto icon = [this](const QString& name) {
    auto* image = new TImage(RecCabecera);
    image->setObjectName(name);
    image->setFixedSize(40, 40);
    return image;
  };
  ImCabecera = icon("ImCabecera");
  ImCabecera->SetImage("menu");
  OnClick(ImCabecera, [this] { CabeceraClick(); });
  LbID_Consola = new QLabel(RecCabecera);
  LbID_Consola->setObjectName("LbID_Consola");
  OnClick(LbID_Consola, [this] { CabeceraClick(); });
  LbTime = new QLabel("00:00", RecCabecera);
  LbTime->setObjectName("LbTime");
  ImPause = icon("ImPause");
  OnClick(ImPause, [this] { exConPauseLog(); });
  ImScroll = icon("ImScroll");
  OnClick(ImScroll, [this] { exConScroll(); });
  ImSaving = icon("ImSaving");
  ImSaving->SetImage("save");
  ImSaving->SetTint(QColor("#90ee90"));
  ImSaving->hide();
  bar->addWidget(ImCabecera);
  bar->addWidget(LbID_Consola, 1);
  bar->addWidget(LbTime);
  bar->addSpacing(8);
  bar->addWidget(ImPause);
  bar->addWidget(ImScroll);
  bar->addWidget(ImSaving);
  v->addWidget(RecCabecera);

  ConsoleArea = new QWidget(page);
  ConsoleArea->setObjectName("ConsoleArea");
  auto* area = new QVBoxLayout(ConsoleArea);
  area->setContentsMargins(0, 0, 0, 0);
  TabConsoleMain = new QTabWidget(ConsoleArea);
  TabConsoleMain->setObjectName("TabConsoleMain");
  connect(TabConsoleMain, &QTabWidget::currentChanged, this, [this](int) { TabConsoleMainChange(); });
  area->addWidget(TabConsoleMain);
  v->addWidget(ConsoleArea, 1);

  // The drop-down panel floats over the consoles; the menu engine places its rows.
  RecMenu = new QFrame(ConsoleArea);
  RecMenu->setObjectName("RecMenu");
  RecMenu->setStyleSheet("#RecMenu { background: #eceff1; border: 1px solid #90a4ae; }");
  RecMenu->setAutoFillBackground(true);
  auto* top = new QFrame(RecMenu);
  top->setObjectName("LyMenuTop");
  top->setStyleSheet("#LyMenuTop { background: #b0bec5; }");
  auto* topLayout = new QHBoxLayout(top);
  topLayout->setContentsMargins(0, 0, 4, 0);
  auto* topImage = new TImage(top);
  topImage->setObjectName("ImMenuTop");
  auto* topLabel = new QLabel(top);
  topLabel->setObjectName("LbMenuTop");
  topLayout->addWidget(topImage);
  topLayout->addWidget(topLabel, 1);
  for (int i = 0; i < DropMenuItems; ++i) {
    auto* row = new TTile(QString("LyMenu%1").arg(i), "", "", RecMenu);
    row->Image()->setObjectName(QString("ImMenu%1").arg(i));
    row->Label()->setObjectName(QString("LbMenu%1").arg(i));
    OnClick(row, [this, row] { DropMenu->SubmenuClicked(row->property("Tag").toInt()); });
  }
  RecMenu->hide();
  return page;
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

void TMainForm::show_toast(const std::string& text) { show_toast(Q(text)); }

void TMainForm::show_toast(const QString& text) { FMXToast->Show(text); }

void TMainForm::show_Message(const QString& text, std::function<void()> onClose) {
  if (ASyncService) ASyncService->ShowMessage(text, std::move(onClose));
}

void TMainForm::EnableMainForm() { RecMainForm->setEnabled(true); }

// ---------------------------------------------------------------------------------------
// Instances and plants.

void TMainForm::UpdateRdapList(const std::vector<std::string>& list) {
  RdapList->clear();
  QStringList lines;
  for (const auto& l : list) lines << Q(l);
  lines << LocalServers;
  std::vector<QListWidgetItem*> items;
  for (const QString& line : lines) {
    const Tdata d = console::ParseIdentityLine(S(line));
    items.push_back(NewListItem(Q(d.Name), Q(d.HostPort), Q(d.txt) + " on " + Q(d.HostPort)));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const QListWidgetItem* a, const QListWidgetItem* b) { return a->text() < b->text(); });
  for (auto* item : items) RdapList->addItem(item);
  if (RdapList->count() > 0) RdapList->setCurrentRow(0);
  ShowPage(TabConnect);
}

QListWidgetItem* TMainForm::SelectedItem(QListWidget* list) const {
  QListWidgetItem* item = list->currentItem();
  if (item == nullptr || !item->isSelected() || item->isHidden() || item->text().isEmpty()) return nullptr;
  return item;
}

void TMainForm::ConnectClick() {
  RDIP.clear();
  QListWidgetItem* item = SelectedItem(RdapList);
  if (item == nullptr) {
    show_toast(QString("Seleccione una instancia de la lista..."));
    return;
  }
  const QStringList pieces = item->data(kTagStringRole).toString().split(':');
  RDIP = pieces.value(0);
  const QString portText = pieces.value(1);
  // Only a plain decimal port number of TCP counts; anything else would connect somewhere
  // the operator did not mean.
  static const QRegularExpression kDecimal("^[0-9]{1,5}$");
  const int port = kDecimal.match(portText).hasMatch() ? portText.toInt() : 0;
  if (port < 1 || port > 65535) {
    show_Message("Puerto IP incorrecto");
    return;
  }
  RDPort = port;
  if (RDIP.isEmpty()) {
    show_Message("Direccion IP incorrecta");
    return;
  }
  LbTime->clear();
  show_toast(QString("Conectando con el servidor...."));
  RequestPlantList();
  RecMainForm->setEnabled(false);
}

void TMainForm::SelectClients(const std::vector<std::string>& list) {
  ServerInfo->setText(Q(TCPClient->ServerVersion()));
  ClientList->setSortingEnabled(false);
  ClientList->clear();
  SearchBox->clear();
  std::vector<QListWidgetItem*> items;
  QListWidgetItem* service = nullptr;
  for (const auto& line : list) {
    const Tdata d = console::ParseIdentityLine(line);
    auto* item = NewListItem(Q(d.Name), Q(d.objectID), Q(d.txt));
    if (Q(d.txt).contains("Main service Thread")) {
      delete service;
      service = item;
    } else {
      items.push_back(item);
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const QListWidgetItem* a, const QListWidgetItem* b) {
    return a->text().compare(b->text(), Qt::CaseInsensitive) < 0;
  });
  for (auto* item : items) ClientList->addItem(item);
  if (service != nullptr) ClientList->insertItem(0, service);
  if (ClientList->count() > 0) ClientList->setCurrentRow(0);
  ShowPage(TabClientList);
}

void TMainForm::ClientListFilter(const QString& text) {
  for (int i = 0; i < ClientList->count(); ++i) {
    QListWidgetItem* item = ClientList->item(i);
    item->setHidden(!item->text().contains(text, Qt::CaseInsensitive));
  }
  QListWidgetItem* current = ClientList->currentItem();
  if (current != nullptr && current->isHidden()) ClientList->setCurrentItem(nullptr);
}

void TMainForm::RefreshClick() {
  RequestPlantList();
  RecMainForm->setEnabled(false);
}

void TMainForm::SaveLogClick() {
  show_Message("Se guardaran en la carpeta " + LogPath + kCRLF +
                   "todos los threads de la planta mientras no se salga de la pestaña " + kCRLF +
                   "de consola de la planta seleccionada hasta un maximo de 24hs.",
               [this] {
                 QTimer::singleShot(500, this, [this] {
                   SaveStarted = Now();
                   SaveFolder.clear();
                   OpenClient(true);
                 });
               });
}

void TMainForm::OpenClient(bool save) {
  QListWidgetItem* item = SelectedItem(ClientList);
  if (item == nullptr) {
    show_toast(QString("Seleccione un cliente de la lista..."));
    return;
  }
  SaveToDisk = save;
  ImSaving->setVisible(save);
  Client = Tdata{};
  Client.Name = S(item->text());
  Client.objectID = S(item->data(kTagStringRole).toString());
  Client.txt = S(item->data(kDetailRole).toString());
  show_toast("Obteniendo threads del cliente " + Q(Client.Name));
  TCPClient->GetClientsThreads(Client.objectID);
  RecMainForm->setEnabled(false);
}

void TMainForm::ShowNotRunningClient(TClientStatus status, const std::string& text) {
  switch (status) {
    case TClientStatus::SDisabled:
      show_toast(QString("La planta esta deshabilitada en la BD Remota"));
      break;
    case TClientStatus::SStopped:
      if (!ASyncService) break;
      ASyncService->Ask(
          "La planta esta detenida. Desea reiniciarla ?",
          [this] {
            RecMainForm->setEnabled(false);
            StopreadingThread();
            TCPClient->RestartClient(Client.objectID);
          },
          {});
      break;
    default:
      show_Message(text.empty() ? QString("Reintente...") : Q(text));
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Consoles.

void TMainForm::ShowClientThreads(const std::vector<std::string>& list) {
  LbID_Consola->setText(Q(Client.Name));
  ClearConsoleTabs();
  Conex.clear();
  Conex << AddConsoleTab(Client);
  for (const auto& line : list) Conex << AddConsoleTab(console::ParseIdentityLine(line));
  StartReadingThread(false);
  TabConsoleMain->setCurrentIndex(0);
  DropMenu->forceMainmenu();
}

QString TMainForm::AddConsoleTab(const Tdata& d) {
  // A running number keeps every console's name apart, whatever its identifier looks like.
  const QString suffix = Q(d.objectID) + "_" + QString::number(++tabSerial_);
  auto* tab = new QWidget;
  tab->setObjectName("T" + suffix);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* memo = new QPlainTextEdit(tab);
  memo->setObjectName("M" + suffix);
  memo->setProperty("TagString", Q(console::NameID(d)));
  memo->setProperty("Tag", 0);
  memo->setReadOnly(true);
  QFont font("Courier New", 11);
  font.setStyleHint(QFont::TypeWriter);
  memo->setFont(font);
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(memo);
  TabConsoleMain->addTab(tab, Q(d.Name));
  Lrx.push_back({memo, ReplaceInvalidFileNameChars(Q(d.Name + "_ID" + d.objectID + ".txt"))});
  memo->appendPlainText("***** " + Q(d.Name) + "  " + Q(d.txt) + "    *****");
  return memo->property("TagString").toString();
}

void TMainForm::ClearConsoleTabs() {
  for (int i = TabConsoleMain->count() - 1; i >= 0; --i) {
    QWidget* tab = TabConsoleMain->widget(i);
    TabConsoleMain->removeTab(i);
    delete tab;
  }
  Lrx.clear();
}

int TMainForm::SelectedConsole() const {
  const int index = TabConsoleMain->currentIndex();
  return index >= 0 && index < static_cast<int>(Lrx.size()) ? index : -1;
}

int TMainForm::FindConsole(const QString& key) const {
  for (std::size_t i = 0; i < Lrx.size(); ++i) {
    if (Lrx[i].M->property("TagString").toString() == key) return static_cast<int>(i);
  }
  return -1;
}

bool TMainForm::IsPaused(const QPlainTextEdit* memo) { return (memo->property("Tag").toInt() & LogPausedFlag) != 0; }

void TMainForm::SetPaused(QPlainTextEdit* memo, bool paused) {
  const int tag = memo->property("Tag").toInt();
  memo->setProperty("Tag", paused ? (tag | LogPausedFlag) : (tag & ~LogPausedFlag));
}

void TMainForm::AddMemoLine(QPlainTextEdit* memo, const QString& line) {
  QScrollBar* bar = memo->verticalScrollBar();
  const int kept = bar->value();
  memo->appendPlainText(line);
  if (ScrollOn) {
    bar->setValue(bar->maximum());
  } else {
    bar->setValue(kept);
  }
}

void TMainForm::StartReadingThread(bool DontUpdateInfo) {
  ReadingClientLog = true;
  ReleasedClient = false;
  std::vector<std::string> keys;
  for (const QString& k : Conex) keys.push_back(S(k));
  TCPClient->GetClientsThreadsBufferedLog(Client.objectID, keys, DontUpdateInfo);
}

void TMainForm::StopreadingThread() {
  if (!ReadingClientLog) return;
  ReadingClientLog = false;
  // Ending the reader drops whatever it still had to hand over and wakes its waits, so it is
  // joined at once; the window never has to serve other work while it waits for it.
  if (TCPClient) TCPClient->EndReader();
  ReleasedClient = true;
}

void TMainForm::ReaderEnded(bool byItself) {
  ReleasedClient = true;
  if (byItself) DoConsoleBack();
}

void TMainForm::DoConsoleBack() {
  show_toast(QString("Desconectado..."));
  RecMainForm->setEnabled(false);
  StopreadingThread();
  RequestPlantList();
  ShowPage(TabClientList);
  DropMenu->MenuHideShow(true);
}

void TMainForm::Log(const std::string& key, const std::string& line) {
  const int index = FindConsole(Q(key));
  if (index < 0) return;
  const QString text = Q(line);
  if (SaveToDisk && ReadingClientLog) {
    if (HoursBetween(SaveStarted, Now()) < 24) {
      if (SaveFolder.isEmpty()) {
        const QString folder = QDir(LogPath).filePath(PlantFolderName(LbID_Consola->text()));
        if (QDir().mkpath(folder)) SaveFolder = folder;
      }
      if (!SaveFolder.isEmpty()) AppendLine(QDir(SaveFolder).filePath(Lrx[index].Lname), text);
    } else {
      SaveToDisk = false;
      ImSaving->hide();
    }
  }
  QPlainTextEdit* memo = Lrx[index].M;
  if (IsPaused(memo)) return;
  AddMemoLine(memo, text);
}

void TMainForm::SetThStatus(const std::string& key, const std::string& status) {
  const int index = FindConsole(Q(key));
  if (index < 0) return;
  QPlainTextEdit* memo = Lrx[index].M;
  AddMemoLine(memo, "***** Thread Status : " + Q(status).mid(1) + " *****");
  if (IsPaused(memo)) AddMemoLine(memo, "***** Thread is Paused! *****");
}

void TMainForm::showtime(const std::string& text) {
  static const QRegularExpression kClock("^(0[0-9]|1[0-9]|2[0-3]):[0-5][0-9]$");
  if (kClock.match(Q(text)).hasMatch()) LbTime->setText(Q(text));
}

void TMainForm::TabConsoleMainChange() {
  const int index = SelectedConsole();
  ImPause->SetOpacity(index >= 0 && IsPaused(Lrx[index].M) ? 0.2 : 1.0);
}

// ---------------------------------------------------------------------------------------
// Clicks bound to the pages.

void TMainForm::BackClick() { IconMenu->Goback(); }

void TMainForm::MenuBackClick() {
  if (IconMenu->GetCurrentMenu() != "MnMainMenu") {
    IconMenu->Goback();
  } else {
    close();
  }
}

void TMainForm::CabeceraClick() { DropMenu->MainMenuClicked(); }

// ---------------------------------------------------------------------------------------
// Results of the plant and service controls.

void TMainForm::RestartClientDone(bool ok, const std::string& text) {
  show_Message(ok ? QString("Planta reiniciandose...refresque en unos segundos...") : Q(text), [this] {
    QTimer::singleShot(1000, this, [this] {
      ClientList->clear();
      RequestPlantList();
      ShowPage(TabClientList);
    });
  });
}

void TMainForm::ReloadServiceDone(bool ok, const std::string& text) {
  show_Message(ok ? QString("Servicio reiniciandose...conecte en unos segundos...") : Q(text), [this] {
    RecMainForm->setEnabled(true);
    ShowPage(TabConnect);
  });
}

void TMainForm::StopClientDone(bool ok, const std::string& text) {
  StartReadingThread(true);
  if (ok) {
    show_Message("Deteniendo...", [this] {
      RecMainForm->setEnabled(true);
      DropMenu->MenuHideShow(true);
    });
  } else {
    RecMainForm->setEnabled(true);
    show_Message(Q(text));
  }
}

// ---------------------------------------------------------------------------------------
// Menu actions.

void TMainForm::exConPlant() { DropMenu->LoadMenus("MnPlant"); }

void TMainForm::exConThread() { DropMenu->LoadMenus("MnThread"); }

void TMainForm::exConBack() { DoConsoleBack(); }

void TMainForm::exConGoback() { DropMenu->Goback(); }

void TMainForm::ConfirmControl(const QString& question, std::function<void()> send) {
  RecMainForm->setEnabled(false);
  ASyncService->Ask(
      question,
      [this, send = std::move(send)] {
        DropMenu->MenuHideShow(true);
        StopreadingThread();
        send();
      },
      [this] { RecMainForm->setEnabled(true); });
}

void TMainForm::exConReload() {
  if (!ASyncService) return;
  ConfirmControl(QString("Borrar la configuración local de todas las plantas ") + kCRLF +
                     "y forzar el reinicio del servicio para volver a recargar" + kCRLF +
                     "los datos desde la Base de datos remota ?",
                 [this] { TCPClient->ReloadService(); });
}

void TMainForm::exConClientRestart() {
  if (!ASyncService) return;
  ConfirmControl("Reiniciar la Planta / Servicio " + Q(Client.Name) + " ?",
                 [this] { TCPClient->RestartClient(Client.objectID); });
}

void TMainForm::exConClientStopMsg(const QString& prefix) {
  if (!ASyncService) return;
  // The service's own entry is named after its identifier and says it is the main service;
  // a plant may carry its identifier as its name and is still a plant.
  const bool serviceEntry = Client.objectID == Client.Name && Q(Client.txt).contains("Main service Thread");
  if (serviceEntry) {
    RecMainForm->setEnabled(false);
    show_Message("No se puede/n detener el/las servicio/threads principal/es remotamente",
                 [this] { RecMainForm->setEnabled(true); });
    return;
  }
  ConfirmControl(prefix + "Detener la Planta " + Q(Client.Name) + " ?",
                 [this] { TCPClient->StopClient(Client.objectID); });
}

void TMainForm::exConClientStop() { exConClientStopMsg(""); }

void TMainForm::exConThStop() {
  if (TabConsoleMain->currentIndex() == 0) {
    exConClientStopMsg(QString("Si detiene el thread base detendrá toda la planta.") + kCRLF);
    return;
  }
  const int index = SelectedConsole();
  if (index < 0 || !ASyncService) return;
  const QString key = Lrx[index].M->property("TagString").toString();
  ConfirmControl(
      "Detener el hilo/conexión " + key + " ?" + kCRLF + "(No se pueden detener threads del servicio principal remotamente)",
      [this, key] { TCPClient->StopClient(Client.objectID + " " + S(key)); });
}

void TMainForm::exConClearLog() {
  const int index = SelectedConsole();
  if (index < 0) return;
  DropMenu->MenuHideShow(true);
  Lrx[index].M->clear();
}

void TMainForm::exConPauseLog() {
  const int index = SelectedConsole();
  if (index < 0) return;
  DropMenu->MenuHideShow(true);
  QPlainTextEdit* memo = Lrx[index].M;
  if (IsPaused(memo)) {
    SetPaused(memo, false);
    AddMemoLine(memo, "***** Thread log is Resumed! *****");
    ImPause->SetOpacity(1.0);
  } else {
    SetPaused(memo, true);
    AddMemoLine(memo, "***** Thread log is Paused! *****");
    ImPause->SetOpacity(0.2);
  }
}

void TMainForm::exConScroll() {
  if (SelectedConsole() < 0) return;
  ScrollOn = !ScrollOn;
  ImScroll->SetOpacity(ScrollOn ? 0.2 : 1.0);
}

void TMainForm::exConExportLog() {
  const int index = SelectedConsole();
  if (index < 0) return;
  DropMenu->MenuHideShow(true);
  const QString documents = options_.DocumentsFolder.isEmpty()
                                ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                                : options_.DocumentsFolder;
  QPlainTextEdit* memo = Lrx[index].M;
  auto* dialog = new QFileDialog(this, "Export Log", documents, "Plain text files (*.txt)");
  dialog->setObjectName("ExportDialog");
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setDefaultSuffix("txt");
  dialog->selectFile(Q(Client.Name) + "_" + memo->property("TagString").toString() + ".txt");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QPlainTextEdit> target(memo);
  connect(dialog, &QFileDialog::fileSelected, this, [this, target](const QString& file) {
    const QStringList lines = target ? target->toPlainText().split('\n') : QStringList{};
    if (target && SaveLines(file, lines)) {
      show_Message(file + kCRLF + "Saved!");
    } else {
      show_Message("Error Saving file");
    }
  });
  dialog->open();
}

void TMainForm::exConnect() {
  if (RdapList->count() == 0) {
    RecMainForm->setEnabled(false);
    TCPClient->GetRdapsList("", 8088);
  } else {
    ShowPage(TabConnect);
  }
}

void TMainForm::exServerList() {
  if (!ASyncService) return;
  RecMainForm->setEnabled(false);
  ASyncService->Ask(
      "Actualizar la lista de servidores ?", [this] { TCPClient->GetRdapsList("", 8088); },
      [this] { RecMainForm->setEnabled(true); });
}

void TMainForm::exParams() {
  IconMenu->LoadMenus("MnParams");
  ShowPage(TabMenu);
}

// The about, password and hand-added instance pages are reached by no menu entry, so the
// program does without them.
void TMainForm::exAbout() {}
void TMainForm::exPassword() {}
void TMainForm::exLocalServer() {}

}  // namespace calv::pontiva
