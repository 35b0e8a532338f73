// The log view of the local console: the console page, one console per log of the opened
// plant, the live-log reader that feeds them, and the saving of their lines.
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "form_parts.h"
#include "log_files.h"
#include "main_form.h"

namespace calv::pontiva {

// Builds the console page: a header bar, the tab widget of consoles below it, and a drop-down
// panel that is a child of the console area, so it floats over the consoles and stays hidden until
// the menu shows it. Each panel row passes its "Tag" property to SubmenuClicked, which is how a
// click tells the menu engine which entry was chosen.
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
  // The saving icon stays hidden until saving starts; Log hides it again once 24 hours of saving
  // have passed.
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
  // Switching tabs brings the pause icon in line with the newly selected console.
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

// ---------------------------------------------------------------------------------------
// Consoles.

void TMainForm::ShowClientThreads(const std::vector<std::string>& list) {
  LbID_Consola->setText(Q(Client.Name));
  // Old consoles go first, then the plant's own console and one per thread line are added in that
  // order, so Conex, the tabs and Lrx share their indexes and the reader is started with the same
  // keys the consoles answer to.
  ClearConsoleTabs();
  Conex.clear();
  Conex << AddConsoleTab(Client);
  for (const auto& line : list) Conex << AddConsoleTab(console::ParseIdentityLine(line));
  StartReadingThread(false);
  TabConsoleMain->setCurrentIndex(0);
  DropMenu->forceMainmenu();
}

// The memo's "TagString" is the key by which Log, SetThStatus and the thread stop find this
// console, and its "Tag" holds flags such as LogPausedFlag; the key is returned for Conex.
QString TMainForm::AddConsoleTab(const Tdata& d) {
  // A running number keeps every console's name apart, whatever its identifier looks like.
  const QString suffix = Q(d.objectID) + "_" + QString::number(++tabSerial_);
  auto* tab = new QWidget;
  tab->setObjectName("T" + suffix);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* memo = new QPlainTextEdit(tab);
  memo->setObjectName("M" + suffix);
  memo->setProperty("TagString", Q(console::MakeNameID(d)));
  memo->setProperty("Tag", 0);
  memo->setReadOnly(true);
  QFont font("Courier New", 11);
  font.setStyleHint(QFont::TypeWriter);
  memo->setFont(font);
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(memo);
  TabConsoleMain->addTab(tab, Q(d.Name));
  // Lrx is appended in the same order as the tabs, so tab i and Lrx[i] are the same console;
  // SelectedConsole depends on this.
  Lrx.push_back({memo, ReplaceInvalidFileNameChars(Q(d.Name + "_ID" + d.objectID + ".txt"))});
  memo->appendPlainText("***** " + Q(d.Name) + "  " + Q(d.txt) + "    *****");
  return memo->property("TagString").toString();
}

void TMainForm::ClearConsoleTabs() {
  // Tabs are removed from the end and deleted, which also deletes their memos, and Lrx is then
  // cleared so that no pointer to a deleted memo remains.
  for (int i = TabConsoleMain->count() - 1; i >= 0; --i) {
    QWidget* tab = TabConsoleMain->widget(i);
    TabConsoleMain->removeTab(i);
    delete tab;
  }
  Lrx.clear();
}

int TMainForm::SelectedConsole() const {
  const int index = TabConsoleMain->currentIndex();
  // With no tabs the current index is -1, which this returns unchanged.
  return index >= 0 && index < static_cast<int>(Lrx.size()) ? index : -1;
}

// The keys are compared in tab order and the first match wins; Log and SetThStatus drop lines
// whose key finds no console.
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

// With ScrollOn the view jumps to the newest line; otherwise the scroll position from before the
// append is restored.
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

// The reading flag is set before the request, so lines that arrive at once are accepted by Log.
void TMainForm::StartReadingThread(bool DontUpdateInfo) {
  ReadingClientLog = true;
  ReleasedClient = false;
  std::vector<std::string> keys;
  for (const QString& k : Conex) keys.push_back(S(k));
  TCPClient->GetClientsThreadsBufferedLog(Client.objectID, keys, DontUpdateInfo);
}

void TMainForm::StopreadingThread() {
  // A second call, or a call with no reader running, does nothing.
  if (!ReadingClientLog) return;
  ReadingClientLog = false;
  // Ending the reader drops whatever it still had to hand over and wakes its waits, so it is
  // joined at once; the window never has to serve other work while it waits for it.
  if (TCPClient) TCPClient->EndReader();
  ReleasedClient = true;
}

void TMainForm::ReaderEnded(bool byItself) {
  ReleasedClient = true;
  // Only a reader that ended by itself sends the operator back to the plant list; an end asked for
  // by StopreadingThread does not.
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

// Saving to disk comes before the pause check, so a paused console is still saved even though its
// memo shows nothing new.
void TMainForm::Log(const std::string& key, const std::string& line) {
  const int index = FindConsole(Q(key));
  if (index < 0) return;
  const QString text = Q(line);
  if (SaveToDisk && ReadingClientLog) {
    // For example, if saving started at 08:00, a line at 07:59 the next day is 23 hours later and
    // is saved; a line at 08:00 is 24 hours later and switches saving off.
    if (HoursBetween(SaveStarted, Now()) < 24) {
      // The plant's folder under LogPath is made on the first line to be saved and is named after
      // the header label; if it cannot be made, SaveFolder stays empty and the next line tries
      // again.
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
  // The status text is shown without its first character, and a paused console still gets the
  // status line together with a reminder that it is paused.
  AddMemoLine(memo, "***** Thread Status : " + Q(status).mid(1) + " *****");
  if (IsPaused(memo)) AddMemoLine(memo, "***** Thread is Paused! *****");
}

void TMainForm::showtime(const std::string& text) {
  // Only a 24-hour "HH:MM" text replaces the clock: "23:59" is shown, while "24:00" or "7:05"
  // leave the previous time in place.
  static const QRegularExpression kClock("^(0[0-9]|1[0-9]|2[0-3]):[0-5][0-9]$");
  if (kClock.match(Q(text)).hasMatch()) LbTime->setText(Q(text));
}

void TMainForm::TabConsoleMainChange() {
  const int index = SelectedConsole();
  // The pause icon is dimmed when the selected console is paused and at full strength when it is
  // not or when no console is selected.
  ImPause->SetOpacity(index >= 0 && IsPaused(Lrx[index].M) ? 0.2 : 1.0);
}

}  // namespace calv::pontiva
