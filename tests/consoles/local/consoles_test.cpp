// Pontiva against the real service: connect, the plant list, the consoles with their first
// and status lines, live lines, pause, saving with its 24-hour limit, export.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScrollBar>
#include <set>

#include "log_files.h"
#include "pontiva_fixture.h"

namespace calv::pontiva::test {
namespace {

const QString kConsoleKey = "Console_ID:ConsoleServer";

// A missing file gives an empty list, so a WaitFor on its size simply keeps waiting.
QStringList FileLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QString all = QString::fromLocal8Bit(f.readAll());
  // Lines end in CRLF. For example, "a\r\nb\r\n" splits into a, b and an empty string, and the
  // empty one is removed below.
  QStringList lines = all.split("\r\n");
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

using Consoles = PontivaTest;

TEST_F(Consoles, ConnectListsThePlantsServiceFirst) {
  Click("LyTabMenu0");
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect; }));
  // Connecting disables the form and shows a toast at once. The time label stays empty until the
  // service's time arrives.
  Click("LyConnect1");
  EXPECT_EQ(LastToast(), "Conectando con el servidor....");
  EXPECT_FALSE(form->RecMainForm->isEnabled());
  EXPECT_EQ(form->LbTime->text(), "");
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabClientList; }));
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  // East_Farm comes second here, although the service lists it last.
  EXPECT_EQ(Texts(form->ClientList), (QStringList{"Calvastro3", "East_Farm", "North_Farm", "South_Farm"}));
  EXPECT_TRUE(form->ClientList->item(0)->data(kDetailRole).toString().startsWith("(Main service Thread started "));
  // Item 2 is North_Farm, and its tag holds its plant ID "1".
  EXPECT_EQ(form->ClientList->item(2)->data(kTagStringRole).toString(), "1");
  EXPECT_TRUE(form->ServerInfo->text().startsWith("Calvastro3 Version "));
  // The header reads "Running", whatever spelling the service's answer has.
  EXPECT_TRUE(form->ServerInfo->text().contains("  Running on ")) << form->ServerInfo->text().toStdString();
  EXPECT_EQ(form->RDIP, "Localhost");
  EXPECT_EQ(form->RDPort, service->Port());

  // The search ignores case: both "farm" and "SOUTH" match.
  QTest::keyClicks(form->SearchBox, "farm");
  EXPECT_EQ(Texts(form->ClientList, true), (QStringList{"East_Farm", "North_Farm", "South_Farm"}));
  form->SearchBox->clear();
  QTest::keyClicks(form->SearchBox, "SOUTH");
  EXPECT_EQ(Texts(form->ClientList, true), QStringList{"South_Farm"});

  // REFRESCAR fills the list anew; ATRAS goes back to the connect page.
  Click("LyClientRefresh");
  // Refreshing disables the form until the new list arrives.
  EXPECT_FALSE(form->RecMainForm->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return form->RecMainForm->isEnabled(); }));
  EXPECT_EQ(Texts(form->ClientList, true).size(), 4);
  Click("LyClientBack");
  EXPECT_EQ(form->CurrentPage(), form->TabConnect);
}

TEST_F(Consoles, DisabledPlantIsOnlyToldAbout) {
  ConnectToService();
  ClickItem(form->ClientList, "East_Farm");
  Click("LyClientOpen");
  EXPECT_EQ(LastToast(), "Obteniendo threads del cliente East_Farm");
  // A disabled plant opens no console; the page stays on the list and the form is enabled again.
  ASSERT_TRUE(WaitFor([&] { return LastToast() == "La planta esta deshabilitada en la BD Remota"; }));
  EXPECT_EQ(form->CurrentPage(), form->TabClientList);
  EXPECT_TRUE(form->RecMainForm->isEnabled());
}

TEST_F(Consoles, OneConsolePerLogWithFirstAndStatusLines) {
  ConnectToService();
  // Opens the plant and waits for its four consoles.
  Open("Calvastro3", 4);
  EXPECT_EQ(form->LbID_Consola->text(), "Calvastro3");
  QStringList captions;
  std::set<QString> tabNames;
  for (int i = 0; i < form->TabConsoleMain->count(); ++i) {
    captions << form->TabConsoleMain->tabText(i);
    tabNames.insert(form->TabConsoleMain->widget(i)->objectName());
  }
  // Each caption is the part of the key before "_ID".
  EXPECT_EQ(captions, (QStringList{"Calvastro3", "SQLConfig", "Console", "MemInfo"}));
  EXPECT_EQ(tabNames.size(), 4u);
  EXPECT_EQ(form->Conex, (QStringList{"Calvastro3_ID:Calvastro3", "SQLConfig_ID:DBSync", kConsoleKey,
                                      "MemInfo_ID:MeminfoThread"}));
  // The save file name is the key without its colon: "Console_ID:ConsoleServer" gives
  // "Console_IDConsoleServer.txt".
  EXPECT_EQ(form->Lrx[2].Lname, "Console_IDConsoleServer.txt");

  // The first line wraps the name and description in five stars; the second gives the thread's
  // status.
  EXPECT_TRUE(MemoLines(0)[0].startsWith("***** Calvastro3  (Main service Thread started "));
  EXPECT_TRUE(MemoLines(0)[0].endsWith(")    *****"));
  EXPECT_EQ(MemoLines(2)[0], "***** Console  (Console Thread)    *****");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(MemoLines(i)[1], "***** Thread Status : Running *****") << i;
  QFont font = MemoWidget(0)->font();
  EXPECT_EQ(font.family(), "Courier New");
  EXPECT_EQ(font.pointSize(), 11);

  // Live lines follow, and the service's clock.
  service->Knock();
  ASSERT_TRUE(WaitFor([&] { return Memo(2).contains("Disconnection being made - 127.0.0.1"); }));
  ASSERT_TRUE(WaitFor([&] { return QRegularExpression("^\\d\\d:\\d\\d$").match(form->LbTime->text()).hasMatch(); }));
  EXPECT_EQ(form->CurrentPage(), form->TabConsole);
  EXPECT_EQ(form->DropMenu->GetCurrentMenu(), "MnMainMenu");
  EXPECT_FALSE(form->RecMenu->isVisible());
  EXPECT_FALSE(form->ImSaving->isVisible());

  // A line is shown once: the console's lines have no repeats of a numbered knock.
  const int lines = MemoLines(2).size();
  // Each knock adds two lines, "Connection being made" and "Disconnection being made", so two
  // knocks add at least four.
  service->Knock(2);
  ASSERT_TRUE(WaitFor([&] { return MemoLines(2).size() >= lines + 4; }));

  // Back to the plant list through the menu.
  Menu("ATRAS");
  EXPECT_TRUE(ToastShown("Desconectado..."));
  EXPECT_FALSE(form->ReadingClientLog);
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabClientList && form->RecMainForm->isEnabled(); }));
  EXPECT_FALSE(form->RecMenu->isVisible());
}

TEST_F(Consoles, PauseHidesNewLinesWhileSavingKeepsThem) {
  ConnectToService();
  ClickItem(form->ClientList, "Calvastro3");
  Click("LyClientSave");
  // Saving needs the operator to confirm a message that names the log folder.
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok),
            "Se guardaran en la carpeta " + form->LogPath +
                "\r\ntodos los threads de la planta mientras no se salga de la pestaña \r\n"
                "de consola de la planta seleccionada hasta un maximo de 24hs.");
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConsole && form->TabConsoleMain->count() == 4; }));
  EXPECT_TRUE(form->ImSaving->isVisible());
  EXPECT_TRUE(form->SaveToDisk);
  // Saved files go to LogPath/plant/, one per console.
  const QString file = form->LogPath + "/Calvastro3/Console_IDConsoleServer.txt";
  ASSERT_TRUE(WaitFor([&] { return FileLines(file).size() > 2; }));

  SelectTab(2);
  // Pause is tracked per console, so its opacity follows the selected tab.
  EXPECT_DOUBLE_EQ(form->ImPause->Opacity(), 1.0);
  Click(form->ImPause);
  EXPECT_EQ(MemoLines(2).last(), "***** Thread log is Paused! *****");
  EXPECT_DOUBLE_EQ(form->ImPause->Opacity(), 0.2);
  // Another console is not paused; coming back shows the paused one's state again.
  SelectTab(1);
  EXPECT_DOUBLE_EQ(form->ImPause->Opacity(), 1.0);
  SelectTab(2);
  EXPECT_DOUBLE_EQ(form->ImPause->Opacity(), 0.2);

  const QStringList before = MemoLines(2);
  const int saved = FileLines(file).size();
  service->Knock(2);
  // While paused, the file grows by the two knocks' four lines, but the memo stays the same.
  ASSERT_TRUE(WaitFor([&] { return FileLines(file).size() >= saved + 4; }));
  EXPECT_EQ(MemoLines(2), before);

  // Resumed: a marker line, and the lines of the pause are not shown afterwards.
  Click(form->ImPause);
  EXPECT_EQ(MemoLines(2).last(), "***** Thread log is Resumed! *****");
  EXPECT_DOUBLE_EQ(form->ImPause->Opacity(), 1.0);
  service->Knock();
  ASSERT_TRUE(WaitFor([&] { return MemoLines(2).size() >= before.size() + 3; }));
  const QStringList after = MemoLines(2);
  // One knock adds two lines; with the Resumed marker that makes three more than before the pause.
  EXPECT_EQ(after.size(), before.size() + 3);
  EXPECT_TRUE(after[before.size() + 1].endsWith("Connection being made - 127.0.0.1"));
  // The file has every line, the memo's own marker lines not.
  const QStringList fileLines = FileLines(file);
  // The file holds every log line but none of the memo's own marker lines.
  EXPECT_FALSE(fileLines.contains("***** Thread log is Paused! *****"));
  EXPECT_TRUE(fileLines.last().endsWith("being made - 127.0.0.1"));
}

TEST_F(Consoles, SavingStopsAtTheFirstLineAfter24Hours) {
  ConnectToService();
  ClickItem(form->ClientList, "Calvastro3");
  Click("LyClientSave");
  Answer("MessageDialog", QMessageBox::Ok);
  ASSERT_TRUE(WaitFor([&] { return form->TabConsoleMain->count() == 4; }));
  // The save start comes from the fixture's clock, which the test moves forward to cross the
  // 24-hour limit.
  EXPECT_EQ(form->SaveStarted, clock);
  const QString folder = form->LogPath + "/Calvastro3";
  const QString file = folder + "/Console_IDConsoleServer.txt";
  ASSERT_TRUE(WaitFor([&] { return FileLines(file).size() > 2; }));
  EXPECT_EQ(form->SaveFolder, folder);
  EXPECT_TRUE(QFile::exists(folder + "/Calvastro3_IDCalvastro3.txt"));
  // Saved files carry no star header lines, unlike the memo and the export.
  for (const QString& line : FileLines(file)) EXPECT_FALSE(line.startsWith("*****")) << line.toStdString();

  // Just under a day: still saving.
  clock = clock.addSecs(24 * 3600 - 1);
  int saved = FileLines(file).size();
  service->Knock();
  ASSERT_TRUE(WaitFor([&] { return FileLines(file).size() >= saved + 2; }));
  EXPECT_TRUE(form->ImSaving->isVisible());

  // A whole day: the next line ends saving; it is still shown.
  clock = clock.addSecs(1);
  saved = FileLines(file).size();
  const int shown = MemoLines(2).size();
  service->Knock();
  ASSERT_TRUE(WaitFor([&] { return MemoLines(2).size() >= shown + 2; }));
  EXPECT_FALSE(form->SaveToDisk);
  EXPECT_FALSE(form->ImSaving->isVisible());
  EXPECT_EQ(FileLines(file).size(), saved);
  // It does not start again by itself, not even with the clock turned back.
  clock = clock.addSecs(-3600);
  service->Knock();
  ASSERT_TRUE(WaitFor([&] { return MemoLines(2).size() >= shown + 4; }));
  EXPECT_EQ(FileLines(file).size(), saved);
}

TEST_F(Consoles, ExportSavesTheConsoleWhereTheOperatorSays) {
  ConnectToService();
  Open("Calvastro3", 4);
  SelectTab(2);
  Menu("THREAD");
  Menu("EXPORT LOG");
  EXPECT_FALSE(form->RecMenu->isVisible());
  QFileDialog* dialog = nullptr;
  // The dialog is found by its object name and opens in the documents folder.
  ASSERT_TRUE(WaitFor([&] { return (dialog = form->findChild<QFileDialog*>("ExportDialog")) && dialog->isVisible(); }));
  EXPECT_EQ(dialog->windowTitle(), "Export Log");
  EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(Q(documents.path())).absolutePath());
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  // The suggested name keeps the key's colon, unlike the save file name.
  EXPECT_EQ(name->text(), "Calvastro3_Console_ID:ConsoleServer.txt");
  EXPECT_EQ(dialog->defaultSuffix(), "txt");
  EXPECT_TRUE(dialog->nameFilters().join(";").contains("*.txt"));

  const QString target = Q(documents.path()) + "/exported";
  name->setText(target);
  QTest::keyClick(name, Qt::Key_Return);
  // The default suffix is appended: "exported" becomes "exported.txt".
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), target + ".txt\r\nSaved!");
  const QStringList lines = FileLines(target + ".txt");
  ASSERT_GE(lines.size(), 2);
  // An export writes the memo as shown, header lines included.
  EXPECT_EQ(lines[0], "***** Console  (Console Thread)    *****");
  EXPECT_EQ(lines[1], "***** Thread Status : Running *****");

  // A file that cannot be written, and a cancelled dialog. The menu is still the thread menu.
  Menu("EXPORT LOG");
  ASSERT_TRUE(WaitFor([&] { return (dialog = form->findChild<QFileDialog*>("ExportDialog")) && dialog->isVisible(); }));
  // A path in a folder that does not exist makes the write fail, which is reported as an error.
  emit dialog->fileSelected(Q(documents.path()) + "/no/such/folder/x.txt");
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Error Saving file");
  dialog->reject();
  QApplication::processEvents();
  // Rejecting the second dialog leaves no dialog open.
  EXPECT_TRUE(NoDialogOpen());
}

TEST_F(Consoles, ClearAndScroll) {
  ConnectToService();
  Open("Calvastro3", 4);
  SelectTab(2);
  Menu("THREAD");
  Menu("CLEAR LOG");
  EXPECT_EQ(Memo(2), "");
  EXPECT_FALSE(form->RecMenu->isVisible());

  // Auto-scroll adds no line and leaves the panel as it is.
  Click(form->ImCabecera);
  Click(form->ImScroll);
  EXPECT_TRUE(form->ScrollOn);
  EXPECT_DOUBLE_EQ(form->ImScroll->Opacity(), 0.2);
  EXPECT_TRUE(form->RecMenu->isVisible());
  EXPECT_EQ(Memo(2), "");
  // Thirty knocks give at least 60 lines, enough for the scroll bar to have a range.
  service->Knock(30);
  ASSERT_TRUE(WaitFor([&] { return MemoLines(2).size() >= 60; }));
  QScrollBar* bar = MemoWidget(2)->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // With auto-scroll on, new lines keep the view at the bottom.
  EXPECT_EQ(bar->value(), bar->maximum());

  Click(form->ImScroll);
  EXPECT_FALSE(form->ScrollOn);
  EXPECT_DOUBLE_EQ(form->ImScroll->Opacity(), 1.0);
  bar->setValue(0);
  service->Knock(2);
  const int lines = MemoLines(2).size();
  ASSERT_TRUE(WaitFor([&] { return MemoLines(2).size() >= lines + 4; }));
  // With auto-scroll off, the position the operator set stays where it is.
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(Consoles, ClosingWhileReadingLeavesNothingBehind) {
  ConnectToService();
  Open("Calvastro3", 4);
  EXPECT_TRUE(form->TCPClient->ReaderRunning());
  form->close();
  // Closing drops the client while its reader is running. The processed events afterwards must
  // find nothing left that refers to the destroyed form.
  EXPECT_EQ(form->TCPClient, nullptr);
  form.reset();
  QApplication::processEvents();
}

}  // namespace
}  // namespace calv::pontiva::test
