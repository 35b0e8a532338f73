/*
 * Builds the console's menu tables and drives a TMenu that shows one table record at a time over
 * form controls it finds by object name. Menu turns a slot list into a MenuType record, and
 * GetConsoleMenus and GetMainMenus return the record lists a TMenu is built from. The constructor
 * binds the slot widgets and sizes the history, then LoadMenus picks a record by name, pushes it
 * on the history and lays out its labelled slots. SubmenuClicked stores the clicked label as
 * FatherMenuLabel before running the slot's form method, so a LoadMenus called from that method
 * shows it in the header. Goback and forceMainmenu reload entries from that history.
 */
#include "menu_builder.h"

#include <QFrame>
#include <QLabel>

#include "main_form.h"
#include "widgets.h"

namespace calv::pontiva {

namespace {

// One entry of a menu table: slot position, label text, image name and form action; a null action
// makes a click on that slot do nothing.
struct Slot {
  int index;
  const char* label;
  const char* image;
  TMenuProc proc;
};

// Positions not listed keep an empty label, so LoadMenus leaves them hidden. Each index must be
// below kMenuSlots (12) because std::array indexing is unchecked; a repeated index overwrites the
// earlier entry.
MenuType Menu(const char* name, const char* labelIcon, std::initializer_list<Slot> entries) {
  MenuType m;
  m.Name = name;
  m.labelIcon = labelIcon;
  for (const Slot& s : entries) {
    // Decoding as UTF-8 keeps non-ASCII labels such as "ESPAÑOL" intact.
    m.items[static_cast<std::size_t>(s.index)] = QString::fromUtf8(s.label);
    m.Imgs[static_cast<std::size_t>(s.index)] = s.image;
    m.Proc[static_cast<std::size_t>(s.index)] = s.proc;
  }
  return m;
}

}  // namespace

// The drop-down menu has only DropMenuItems (7) slot controls, so these records use indices 0 to 4
// at most.
AMenuElements GetConsoleMenus() {
  return {
      Menu("MnMainMenu", "",
           {{0, "PLANT", "meter_gr", &TMainForm::exConPlant},
            {1, "THREAD", "display_gr", &TMainForm::exConThread},
            {2, "RELOAD", "load_gr", &TMainForm::exConReload},
            {3, "ATRAS", "back_gr", &TMainForm::exConBack}}),
      Menu("MnPlant", "meter_green",
           {{0, "STOP", "icp_gr", &TMainForm::exConClientStop},
            {1, "RESTART", "reconnect_gr", &TMainForm::exConClientRestart},
            {2, "ATRAS", "back_gr", &TMainForm::exConGoback}}),
      Menu("MnThread", "display_green",
           {{0, "STOP", "icp_gr", &TMainForm::exConThStop},
            {1, "CLEAR LOG", "events_gr", &TMainForm::exConClearLog},
            {2, "EXPORT LOG", "export_gr", &TMainForm::exConExportLog},
            {3, "PAUSE LOG", "pause_gr", &TMainForm::exConPauseLog},
            {4, "ATRAS", "back_gr", &TMainForm::exConGoback}}),
      Menu("MnLanguage", "language_hover",
           {{0, "ESPAÑOL", "off", nullptr}, {1, "INGLES", "off", nullptr}, {2, "ATRAS", "back", nullptr}}),
  };
}

// The empty labels of slots 1 to 3 make LoadMenus skip those tiles, even though they have images
// and actions.
AMenuElements GetMainMenus() {
  return {
      Menu("MnMainMenu", "control_hov",
           {{0, "CONECTAR", "Connect", &TMainForm::exConnect},
            {1, "", "ABCView", &TMainForm::exServerList},
            {2, "", "params", &TMainForm::exParams},
            {3, "", "about", &TMainForm::exAbout}}),
      Menu("MnParams", "pause_hov",
           {{0, "CONTRASEÑA", "meter_pass", &TMainForm::exPassword},
            {1, "SERVER LOCAL", "program", &TMainForm::exLocalServer}}),
      Menu("MnEmpty", "filter_hov", {{0, "ATRAS", "back", nullptr}}),
  };
}

// ---------------------------------------------------------------------------------------

TMenu::TMenu(TMainForm& form, MenuKind K, int MWidth, int MHeight, AMenuElements M) : Kind(K), form_(form) {
  // MenuHeight is the height of one drop-down row and the width of its images.
  MenuHeight = MHeight;
  // A drop-down panel gets a fixed width, its header row is sized to one row, and it starts hidden
  // at the top left until MenuHideShow opens it.
  if (Kind == MenuKind::MenuDropDown) {
    form_.RecMenu->setFixedWidth(MWidth);
    auto* top = form_.findChild<QFrame*>("LyMenuTop");
    if (top != nullptr) top->setGeometry(0, 0, MWidth, MenuHeight);
    if (auto* image = form_.findChild<TImage*>("ImMenuTop")) image->setFixedWidth(MenuHeight);
    form_.RecMenu->move(0, 0);
    form_.RecMenu->hide();
  }
  Actualmenu = std::move(M);
  // 12 slots for an icon menu, 7 for a drop-down; the history gets the same number of entries.
  const std::size_t slotCount = static_cast<std::size_t>(SlotCount());
  NestedMenu.assign(slotCount, QString());
  NestedMenuLb.assign(slotCount, QString());
  // With no records the widget vectors stay empty, so LoadMenus finds no name and its slot loops
  // do nothing.
  if (!Actualmenu.empty()) {
    MenuLabels.assign(slotCount, nullptr);
    MenuImages.assign(slotCount, nullptr);
    MenuLayers.assign(slotCount, nullptr);
    const bool icon = Kind == MenuKind::MenuIcon;
    for (std::size_t k = 0; k < slotCount; ++k) {
      // Names depend on the kind: slot 3 of an icon menu is "LbTabMenu3", of a drop-down
      // "LbMenu3". A control that is not found stays nullptr, and every later use checks for that.
      MenuLabels[k] = form_.findChild<QLabel*>(QString(icon ? "LbTabMenu%1" : "LbMenu%1").arg(k));
      MenuImages[k] = form_.findChild<TImage*>(QString(icon ? "ImTabMenu%1" : "ImMenu%1").arg(k));
      MenuLayers[k] = form_.findChild<QFrame*>(QString(icon ? "LyTabMenu%1" : "LyMenu%1").arg(k));
      if (!icon) {
        if (MenuImages[k] != nullptr) MenuImages[k]->setFixedWidth(MenuHeight);
        if (MenuLayers[k] != nullptr) MenuLayers[k]->setFixedSize(MWidth, MenuHeight);
      }
      // The "Tag" property is how a tile's click handler learns its slot index.
      if (MenuLayers[k] != nullptr) MenuLayers[k]->setProperty("Tag", static_cast<int>(k));
    }
  }
  // The history is reset before the first load so that MnMainMenu lands in entry 0.
  Nestedindex = 0;
  FatherMenuLabel.clear();
  // If no record is named MnMainMenu, nothing is shown, CurrentMenu stays -1 and SubmenuClicked
  // ignores every click.
  LoadMenus("MnMainMenu");
  // TabMenu is the page left showing after construction for both kinds, even though LoadMenus has
  // just shown TabConsole for a drop-down menu.
  form_.ShowPage(form_.TabMenu);
  SubmenuEnabled = true;
}

// Writes the menu name and the current FatherMenuLabel at Nestedindex and advances it; the label
// stored is the one that led into this menu.
void TMenu::PushHistory(const QString& M) {
  if (NestedMenu.empty()) return;
  // A history that is full forgets its oldest submenu, never the main menu at its start.
  if (Nestedindex >= static_cast<int>(NestedMenu.size())) {
    if (NestedMenu.size() > 1) {
      NestedMenu.erase(NestedMenu.begin() + 1);
      NestedMenuLb.erase(NestedMenuLb.begin() + 1);
      NestedMenu.emplace_back();
      NestedMenuLb.emplace_back();
    }
    // A one-entry history has nothing to shift, so its only entry is overwritten each time.
    Nestedindex = static_cast<int>(NestedMenu.size()) - 1;
  }
  NestedMenu[static_cast<std::size_t>(Nestedindex)] = M;
  NestedMenuLb[static_cast<std::size_t>(Nestedindex)] = FatherMenuLabel;
  ++Nestedindex;
}

// Linear search by name; the first record with a matching name wins.
void TMenu::LoadMenus(const QString& M) {
  int found = -1;
  for (std::size_t i = 0; i < Actualmenu.size(); ++i) {
    if (Actualmenu[i].Name == M) {
      found = static_cast<int>(i);
      break;
    }
  }
  // An unknown name leaves the history, CurrentMenu and every widget as they were.
  if (found < 0) return;
  CurrentMenu = found;
  // Each load pushes, even a reload of the menu just left, which is why Goback steps the index
  // back by two.
  PushHistory(M);
  const MenuType& menu = Actualmenu[static_cast<std::size_t>(found)];
  for (QFrame* layer : MenuLayers) {
    if (layer != nullptr) layer->hide();
  }

  const bool icon = Kind == MenuKind::MenuIcon;
  int row = 0;
  auto* header = form_.findChild<QLabel*>("LbTabMenuTop");
  auto* back = form_.findChild<QFrame*>("LyTabMenuBack");
  auto* top = form_.findChild<QFrame*>("LyMenuTop");
  // On the main menu, an icon menu shows the app name and version in its header and hides the back
  // tile, while a drop-down hides its header row so slots begin at row 0.
  if (M == "MnMainMenu") {
    if (icon) {
      auto* appName = form_.findChild<QLabel*>("LbAppName");
      auto* version = form_.findChild<QLabel*>("LbVertipe");
      if (header != nullptr && appName != nullptr && version != nullptr) {
        header->setText(appName->text() + "  " + version->text());
      }
      if (back != nullptr) back->hide();
    } else if (top != nullptr) {
      top->hide();
    }
  } else if (icon) {
    // Without a parent label the icon header keeps whatever text it had before.
    if (!FatherMenuLabel.isEmpty()) {
      if (header != nullptr) header->setText(FatherMenuLabel + ":");
      if (back != nullptr) back->show();
    }
  } else {
    if (top != nullptr) top->show();
    if (auto* label = form_.findChild<QLabel*>("LbMenuTop")) label->setText(FatherMenuLabel);
    if (auto* image = form_.findChild<TImage*>("ImMenuTop")) image->SetImage(menu.labelIcon);
    // Row 0 is taken by the header row, so drop-down slots start one row lower.
    row = 1;
  }

  // Shown slots are packed with no gaps: with a header and MenuHeight 40, the three MnPlant slots
  // go to y = 40, 80 and 120.
  for (std::size_t k = 0; k < MenuLayers.size(); ++k) {
    if (menu.items[k].isEmpty() || MenuLayers[k] == nullptr) continue;
    if (MenuImages[k] != nullptr) {
      MenuImages[k]->SetImage(menu.Imgs[k]);
      MenuImages[k]->show();
    }
    MenuLayers[k]->show();
    if (icon) {
      if (MenuLabels[k] != nullptr) MenuLabels[k]->show();
    } else {
      MenuLayers[k]->move(0, row * MenuHeight);
      ++row;
    }
    if (MenuLabels[k] != nullptr) {
      MenuLabels[k]->setText(menu.items[k]);
      // Each load resets the label to regular weight and upright style.
      QFont font = MenuLabels[k]->font();
      font.setBold(false);
      font.setItalic(false);
      MenuLabels[k]->setFont(font);
    }
  }

  if (icon) {
    form_.ShowPage(form_.TabMenu);
  } else {
    // Height is rows times MenuHeight plus 2: MnThread's five slots plus the header make 6 rows,
    // which is 242 at MenuHeight 40.
    form_.RecMenu->setFixedHeight(row * MenuHeight + 2);
    form_.ShowPage(form_.TabConsole);
    form_.ImPause->SetOpacity(1.0);
    form_.ConsoleArea->update();
  }
}

// Setting the index to 0 makes LoadMenus overwrite entry 0 and restart the history from there; the
// later entries are reused as it grows again.
void TMenu::forceMainmenu() {
  Nestedindex = 0;
  if (!NestedMenu.empty()) LoadMenus(NestedMenu.front());
}

void TMenu::Goback() {
  // After the main menu (index becomes 1) and MnPlant (index 2), Goback sets 0 and reloads entry
  // 0, whose push brings the index back to 1. The value never goes below 0.
  Nestedindex = Nestedindex < 2 ? 0 : Nestedindex - 2;
  if (NestedMenu.empty()) return;
  LoadMenus(NestedMenu[static_cast<std::size_t>(Nestedindex)]);
}

void TMenu::SubmenuClicked(int Index) {
  // Index must lie in 0..11; CurrentMenu is -1 until a record has been loaded.
  if (!SubmenuEnabled || CurrentMenu < 0 || Index < 0 || Index >= kMenuSlots) return;
  const MenuType& menu = Actualmenu[static_cast<std::size_t>(CurrentMenu)];
  const TMenuProc proc = menu.Proc[static_cast<std::size_t>(Index)];
  if (proc == nullptr) return;
  // The clicked label becomes FatherMenuLabel before the action runs, so a submenu it loads shows
  // that label in its header; the previous label is kept in OldFatherMenuLabel.
  OldFatherMenuLabel = FatherMenuLabel;
  const auto k = static_cast<std::size_t>(Index);
  FatherMenuLabel = k < MenuLabels.size() && MenuLabels[k] != nullptr ? MenuLabels[k]->text() : QString();
  (form_.*proc)();
}

// An icon menu treats the header click as a step back; a drop-down menu opens or closes its panel.
void TMenu::MainMenuClicked() {
  if (!SubmenuEnabled) return;
  if (Kind == MenuKind::MenuIcon) {
    Goback();
  } else {
    MenuHideShow(false);
  }
}

void TMenu::MenuHideShow(bool ForceHide) {
  QFrame* panel = form_.RecMenu;
  // Only x is reset to 0; the panel keeps its vertical position.
  panel->move(0, panel->y());
  // ForceHide always ends hidden; otherwise the call toggles, and the header image follows the
  // panel's state.
  if (!ForceHide && panel->isHidden()) {
    panel->show();
    panel->raise();
    form_.ImCabecera->SetImage("menu_Hover");
  } else {
    form_.ImCabecera->SetImage("menu");
    panel->hide();
  }
}

QString TMenu::GetCurrentMenu() const {
  // Before any record is loaded, or when the index is out of range, the name is an empty QString.
  if (CurrentMenu < 0 || CurrentMenu >= static_cast<int>(Actualmenu.size())) return QString();
  return Actualmenu[static_cast<std::size_t>(CurrentMenu)].Name;
}

}  // namespace calv::pontiva
