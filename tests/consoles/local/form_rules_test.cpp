// The window's rules that need no service: file names, the plant list's order, the clock,
// the connect page's checks, the start page and the menu engine.
#include "pontiva_fixture.h"

#include <set>

#include "log_files.h"

namespace calv::pontiva::test {
namespace {

TEST(FileNames, ReplaceInvalidFileNameChars) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"North_Farm_IDP1.txt", "North_Farm_IDP1.txt"},
      {"Console_ID:ConsoleServer", "Console_IDConsoleServer"},
      {"a\"b*c/d:e<f>g?h\\i|j", "abcdefghij"},
      {QString("tab\there\nnew") + QChar(0x1f) + QChar(0), "tabherenew"},
      {"Planta Año (norte).txt", "Planta Año (norte).txt"},
      {"", ""},
  };
  // The input is streamed with each failure so a failing case names itself.
  for (const auto& [in, out] : cases) EXPECT_EQ(ReplaceInvalidFileNameChars(in), out) << in.toStdString();
}

// Slashes are dropped first, so "a/../b" becomes the single name "a..b" and "../.." becomes
// "....", neither of which is a path step. Empty names, names made only of invalid characters, and
// names that end up as exactly "." or ".." (including "/..") become NONAME. "..." is neither, so
// it stays.
TEST(FileNames, PlantFolderNeverEscapesTheLogFolder) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"North_Farm", "North_Farm"}, {"", "NONAME"},        {"::**", "NONAME"},
      {".", "NONAME"},              {"..", "NONAME"},      {"../..", "...."},
      {"/..", "NONAME"},            {"a/../b", "a..b"},     {"...", "..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PlantFolderName(in), out) << in.toStdString();
}

// Whole hours are truncated, not rounded: 86399 seconds gives 23 and 86400 gives 24. The order of
// the arguments does not matter: passing the later time first with 3 h 5 s between them gives 3,
// not -3.
TEST(FileNames, WholeHoursEitherWay) {
  const QDateTime t0(QDate(2026, 1, 1), QTime(0, 0));
  EXPECT_EQ(HoursBetween(t0, t0.addSecs(24 * 3600 - 1)), 23);
  EXPECT_EQ(HoursBetween(t0, t0.addSecs(24 * 3600)), 24);
  EXPECT_EQ(HoursBetween(t0.addSecs(3 * 3600 + 5), t0), 3);
}

// With NeedsService false, SetUp starts no ServiceProgram and builds the form from
// kBuiltInInstance. The service pointer stays null, so no test of this fixture may use it.
class FormRules : public PontivaTest {
 protected:
  bool NeedsService() const override { return false; }
};

// Only the first icon tile, the connect tile, is visible on a fresh window, and the clock reads
// 00:00 before any time is shown. The Console folder under the data folder exists from the start,
// but its Log subfolder does not.
TEST_F(FormRules, StartPageOffersConnectAlone) {
  EXPECT_EQ(form->windowTitle(), "Service Console  Ver. 3.1");
  EXPECT_EQ(form->CurrentPage(), form->TabMenu);
  EXPECT_EQ(Child<QLabel>("LbTabMenuTop")->text(), "Service Console  Version  3.1");
  EXPECT_FALSE(Child("LyTabMenuBack")->isVisible());
  for (int i = 0; i < kIconMenuItems; ++i) {
    EXPECT_EQ(Child(QString("LyTabMenu%1").arg(i))->isVisible(), i == 0) << i;
  }
  EXPECT_EQ(Child<QLabel>("LbTabMenu0")->text(), "CONECTAR");
  EXPECT_EQ(Child<TImage>("ImTabMenu0")->ImageName(), "Connect");
  EXPECT_EQ(Child<TImage>("ImPause")->ImageName(), "pause_gr");
  EXPECT_EQ(Child<TImage>("ImScroll")->ImageName(), "reconnect_gr");
  EXPECT_EQ(Child<TImage>("ImCabecera")->ImageName(), "menu");
  EXPECT_FALSE(form->ImSaving->isVisible());
  EXPECT_EQ(form->LbTime->text(), "00:00");
  EXPECT_EQ(form->AppPath, Q(data.path()) + "/Console");
  EXPECT_EQ(form->LogPath, Q(data.path()) + "/Console/Log");
  EXPECT_TRUE(QDir(form->AppPath).exists());
  EXPECT_FALSE(QDir(form->LogPath).exists());
}

// Every image named by either menu table must resolve: each non-empty labelIcon, each non-empty
// Imgs entry, and the fixed header and button names. Empty entries are skipped.
TEST_F(FormRules, EveryImageOfTheMenusIsInTheImageList) {
  QPixmap pixmap;
  for (const auto& table : {GetConsoleMenus(), GetMainMenus()}) {
    for (const MenuType& m : table) {
      if (!m.labelIcon.isEmpty()) {
        EXPECT_TRUE(GetImagefromList(pixmap, m.labelIcon)) << m.labelIcon.toStdString();
      }
      for (const QString& img : m.Imgs) {
        if (!img.isEmpty()) {
          EXPECT_TRUE(GetImagefromList(pixmap, img)) << img.toStdString();
        }
      }
    }
  }
  for (const char* name : {"back", "program", "pause_gr", "reconnect_gr", "menu", "menu_Hover"}) {
    EXPECT_TRUE(GetImagefromList(pixmap, name)) << name;
  }
  EXPECT_FALSE(GetImagefromList(pixmap, "no_such_image"));
  // Earlier lookups filled the pixmap, so its being null here shows that a failed lookup clears
  // its output rather than leaving the last image.
  EXPECT_TRUE(pixmap.isNull());
}

// 300x200 is below the form's minimum. processEvents lets the resize settle before the size is
// read.
TEST_F(FormRules, WindowKeepsItsSmallestSize) {
  form->resize(300, 200);
  QApplication::processEvents();
  EXPECT_GE(form->width(), MinFormWidth);
  EXPECT_GE(form->height(), MinFormHeight);
}

// The single entry comes from the built-in line. Its text is the name, the detail role holds the
// parenthesised description plus " on " and the host:port, and the tag role holds the bare
// host:port. It is preselected, so connect can be clicked straight away.
TEST_F(FormRules, ConnectPageFromTheBuiltInLine) {
  Click("LyTabMenu0");
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect; }));
  ASSERT_EQ(form->RdapList->count(), 1);
  QListWidgetItem* item = form->RdapList->item(0);
  EXPECT_EQ(item->text(), "Local");
  EXPECT_EQ(item->data(kDetailRole).toString(), "(Service) on Localhost:8088");
  EXPECT_EQ(item->data(kTagStringRole).toString(), "Localhost:8088");
  EXPECT_EQ(item->sizeHint().height(), 40);
  EXPECT_TRUE(item->isSelected());
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  // ATRAS goes back to the start page; CONECTAR there shows the list it already has.
  Click("LyConnectBack");
  EXPECT_EQ(form->CurrentPage(), form->TabMenu);
  Click("LyTabMenu0");
  EXPECT_EQ(form->CurrentPage(), form->TabConnect);
  // A second visit still shows one entry, so showing the page again does not append the line
  // twice.
  EXPECT_EQ(form->RdapList->count(), 1);
}

// Port 0 and 65536 fall outside 1..65535. Signs, trailing letters, hex, and a missing or empty
// port are all rejected as a port error. An empty host is reported as an address error instead.
TEST_F(FormRules, ConnectChecksHostAndPort) {
  struct Case {
    std::string line;
    QString dialog;
  };
  const std::vector<Case> cases = {
      {"A_ID:1 (x) Localhost:0", "Puerto IP incorrecto"},
      {"A_ID:1 (x) Localhost:65536", "Puerto IP incorrecto"},
      {"A_ID:1 (x) Localhost:+80", "Puerto IP incorrecto"},
      {"A_ID:1 (x) Localhost:-80", "Puerto IP incorrecto"},
      {"A_ID:1 (x) Localhost:80a", "Puerto IP incorrecto"},
      {"A_ID:1 (x) Localhost:0x50", "Puerto IP incorrecto"},
      {"A_ID:1 (x) Localhost", "Puerto IP incorrecto"},
      {"A_ID:1 (x) Localhost:", "Puerto IP incorrecto"},
      {"A_ID:1 (x) :8088", "Direccion IP incorrecta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case rebuilds the form so its line is the only entry on the connect page.
    MakeForm(c.line);
    Click("LyTabMenu0");
    ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect; }));
    Click("LyConnect1");
    EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), c.dialog);
    EXPECT_EQ(form->CurrentPage(), form->TabConnect);
    // After the dialog the page stays on connect and the window is usable again.
    EXPECT_TRUE(form->RecMainForm->isEnabled());
  }
  // Nothing selected.
  form->RdapList->clearSelection();
  Click("LyConnect1");
  EXPECT_EQ(LastToast(), "Seleccione una instancia de la lista...");
}

TEST_F(FormRules, PlantListPutsTheServiceFirstAndSortsTheRest) {
  // Two entries carry a "Main service Thread started" detail, but only the later one, Other, is
  // kept, and it goes first. The rest are sorted without regard to case. A line with no _ID part
  // is shown whole.
  form->SelectClients({"zeta_ID:P5 (z)", "Alpha_ID:P2 (a)", "Svc_ID:Svc (Main service Thread started 1/1/2026 10:00:00)",
                       "beta_ID:P3 (b)", "Other_ID:Other (Main service Thread started 2/1/2026 10:00:00)",
                       "not an identity line"});
  EXPECT_EQ(form->CurrentPage(), form->TabClientList);
  EXPECT_EQ(Texts(form->ClientList), (QStringList{"Other", "Alpha", "beta", "not an identity line", "zeta"}));
  // The service entry's tag is the text after _ID:, here Other, the same as its name.
  EXPECT_EQ(form->ClientList->item(0)->data(kTagStringRole).toString(), "Other");
  EXPECT_EQ(form->ClientList->item(1)->data(kTagStringRole).toString(), "P2");
  EXPECT_EQ(form->ClientList->item(1)->data(kDetailRole).toString(), "(a)");
  EXPECT_TRUE(form->ClientList->item(0)->isSelected());

  // A new list replaces the old one entirely and is sorted again.
  form->SelectClients({"b_ID:2 (b)", "A_ID:1 (a)"});
  EXPECT_EQ(Texts(form->ClientList), (QStringList{"A", "b"}));

  // The filter narrows the list to what contains the typed text.
  QTest::keyClicks(form->SearchBox, "B");
  // "B" matches "b" but not "A", so the filter ignores case. Non-matching items are hidden, not
  // removed.
  EXPECT_EQ(Texts(form->ClientList, true), QStringList{"b"});
  // The selected plant is filtered out: nothing to open.
  Click("LyClientOpen");
  // "A", selected when the list came, is hidden by the filter, so opening is refused with a
  // notice.
  EXPECT_EQ(LastToast(), "Seleccione un cliente de la lista...");
  // A new list clears the filter.
  form->SelectClients({"b_ID:2 (b)", "A_ID:1 (a)"});
  EXPECT_EQ(form->SearchBox->text(), "");
  EXPECT_EQ(Texts(form->ClientList, true), (QStringList{"A", "b"}));
}

// Notices have a strip of their own: whatever page shows, a notice covers none of its tiles,
// lists or logs, and the filter box says what it is for.
TEST_F(FormRules, NoticesHideNothing) {
  EXPECT_EQ(form->SearchBox->placeholderText(), "Filter plants by name");
  form->SelectClients({"North_ID:P1 (north)", "South_ID:P2 (south)"});
  for (QWidget* page : {form->TabMenu, form->TabConnect, form->TabClientList, form->TabConsole}) {
    form->ShowPage(page);
    form->show_toast(QString("Un aviso bastante largo para que ocupe buena parte del ancho de la ventana..."));
    QApplication::processEvents();
    ASSERT_TRUE(form->FMXToast->isVisible());
    // Both rectangles are mapped into the form's coordinates so they can be compared.
    const QRect notice(form->FMXToast->mapTo(form.get(), QPoint(0, 0)), form->FMXToast->size());
    const QRect pageRect(page->mapTo(form.get(), QPoint(0, 0)), page->size());
    EXPECT_FALSE(pageRect.intersects(notice)) << page->objectName().toStdString();
  }
  // An error of a request reads as a sentence, with its code in brackets.
  form->show_toast(std::string("500 Invalid client P9\r\n"));
  EXPECT_EQ(LastToast(), "The service has no such plant now; it may have been removed or reloaded. The plant list "
                         "shows what it has. (500 Invalid client P9)");
}

// Only exactly two-digit hours 00-23, a colon and two-digit minutes 00-59 are accepted. Anything
// else leaves the previous text.
TEST_F(FormRules, ClockShowsOnlyATimeOfDay) {
  const std::vector<std::pair<std::string, QString>> cases = {
      {"17:07", "17:07"}, {"00:00", "00:00"}, {"23:59", "23:59"}, {"24:00", "23:59"}, {"7:05", "23:59"},
      {"07:5", "23:59"},  {"12:60", "23:59"}, {"12:34:56", "23:59"}, {" 12:34", "23:59"}, {"", "23:59"},
      {"09:15", "09:15"},
  };
  // Resetting to 23:59 before each case means a rejected input reads 23:59. 09:15 coming after
  // rejections shows that a rejection does not block later valid times.
  form->showtime("23:59");
  for (const auto& [text, shown] : cases) {
    form->showtime(text);
    EXPECT_EQ(form->LbTime->text(), shown) << text;
    form->showtime("23:59");
  }
}

TEST_F(FormRules, DropDownMenuShowsItsRowsAndGoesBack) {
  // Consoles need not be open to work the menus.
  form->ShowClientThreads({});
  form->StopreadingThread();
  EXPECT_EQ(form->CurrentPage(), form->TabConsole);
  EXPECT_FALSE(form->RecMenu->isVisible());
  Click(form->ImCabecera);
  EXPECT_TRUE(form->RecMenu->isVisible());
  EXPECT_EQ(form->ImCabecera->ImageName(), "menu_Hover");
  EXPECT_FALSE(Child("LyMenuTop")->isVisible());
  QStringList labels;
  for (int i = 0; i < DropMenuItems; ++i) {
    if (Child(QString("LyMenu%1").arg(i))->isVisible()) {
      labels << Child<QLabel>(QString("LbMenu%1").arg(i))->text();
      // Visible rows sit in 40-pixel slots from the top, and the panel is the rows' height plus 2:
      // four rows give 162.
      EXPECT_EQ(Child(QString("LyMenu%1").arg(i))->y(), i * 40);
    }
  }
  EXPECT_EQ(labels, (QStringList{"PLANT", "THREAD", "RELOAD", "ATRAS"}));
  EXPECT_EQ(form->RecMenu->height(), 4 * 40 + 2);

  Menu("PLANT");
  EXPECT_TRUE(form->RecMenu->isVisible());
  EXPECT_EQ(form->DropMenu->GetCurrentMenu(), "MnPlant");
  EXPECT_TRUE(Child("LyMenuTop")->isVisible());
  EXPECT_EQ(Child<QLabel>("LbMenuTop")->text(), "PLANT");
  EXPECT_EQ(Child<TImage>("ImMenuTop")->ImageName(), "meter_green");
  // In a submenu the top row takes the first slot, so the first row moves down to 40.
  EXPECT_EQ(Child("LyMenu0")->y(), 40);
  EXPECT_EQ(Child<TImage>("ImMenu0")->ImageName(), "icp_gr");
  EXPECT_EQ(form->RecMenu->height(), 4 * 40 + 2);

  Menu("ATRAS");
  EXPECT_EQ(form->DropMenu->GetCurrentMenu(), "MnMainMenu");
  EXPECT_FALSE(Child("LyMenuTop")->isVisible());
  // Going back to the main menu hides the top row and returns the rows to slot 0.
  EXPECT_EQ(Child("LyMenu0")->y(), 0);

  // A header click closes the panel again.
  Click(form->LbID_Consola);
  EXPECT_FALSE(form->RecMenu->isVisible());
  EXPECT_EQ(form->ImCabecera->ImageName(), "menu");
}

TEST_F(FormRules, ConsoleNamesNeverCollide) {
  // Identifiers that run into each other once a number is put behind them.
  std::set<QString> names;
  // Name and identifier alternate between P11 and P1, so a number added after "Reader_IDP1" could
  // repeat "Reader_IDP11". The check collects the names of all 30 tabs and all 30 memos, and
  // requires 60 distinct names.
  for (int i = 0; i < 30; ++i) {
    Tdata d;
    d.Name = "Reader";
    d.objectID = i % 2 ? "P1" : "P11";
    form->AddConsoleTab(d);
  }
  for (int i = 0; i < form->TabConsoleMain->count(); ++i) {
    names.insert(form->TabConsoleMain->widget(i)->objectName());
    names.insert(form->Lrx[static_cast<std::size_t>(i)].M->objectName());
  }
  EXPECT_EQ(names.size(), 60u);
  // Case 0 uses P11, so the first log file is Reader_IDP11.txt.
  EXPECT_EQ(form->Lrx[0].Lname, "Reader_IDP11.txt");
  EXPECT_EQ(MemoLines(0)[0], "***** Reader      *****");
  // Clearing removes the tab widgets and the Lrx entries alike.
  form->ClearConsoleTabs();
  EXPECT_EQ(form->TabConsoleMain->count(), 0);
  EXPECT_TRUE(form->Lrx.empty());
}

TEST_F(FormRules, MenuHistoryStaysInItsBounds) {
  TMenu& menu = *form->DropMenu;
  // Forty nested loads must not push the index past the history's size, and the root stays
  // MnMainMenu.
  for (int i = 0; i < 40; ++i) menu.LoadMenus(i % 2 ? "MnPlant" : "MnThread");
  EXPECT_LE(menu.Nestedindex, static_cast<int>(menu.NestedMenu.size()));
  EXPECT_EQ(menu.NestedMenu.front(), "MnMainMenu");
  // More Goback calls than loads stop at the main menu rather than going below it.
  for (int i = 0; i < 40; ++i) menu.Goback();
  EXPECT_EQ(menu.GetCurrentMenu(), "MnMainMenu");
  // An unknown menu name and the out-of-range row indices -1 and 99 leave the current menu
  // unchanged.
  menu.LoadMenus("NoSuchMenu");
  EXPECT_EQ(menu.GetCurrentMenu(), "MnMainMenu");
  menu.SubmenuClicked(-1);
  menu.SubmenuClicked(99);
  EXPECT_EQ(menu.GetCurrentMenu(), "MnMainMenu");

  TMenu& icons = *form->IconMenu;
  // Loading the same menu forty times over must also unwind to the main menu.
  for (int i = 0; i < 40; ++i) icons.LoadMenus("MnParams");
  for (int i = 0; i < 40; ++i) icons.Goback();
  EXPECT_EQ(icons.GetCurrentMenu(), "MnMainMenu");
}

}  // namespace
}  // namespace calv::pontiva::test
