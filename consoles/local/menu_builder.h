#pragma once
// The menu engine of the local console: an icon menu on the start page (a grid of up to 12
// tiles) and a drop-down menu on the console page (up to 7 rows under the header bar), each
// built from a constant table of menu records.

#include <QString>
#include <array>
#include <vector>

class QFrame;
class QLabel;

namespace calv::pontiva {

class TMainForm;
class TImage;

enum class MenuKind { MenuDropDown, MenuIcon };

inline constexpr int kIconMenuItems = 12;
inline constexpr int DropMenuItems = 7;
inline constexpr int kMenuSlots = 12;

// An action of a menu slot: a parameterless operation of the main form.
using TMenuProc = void (TMainForm::*)();

// One menu. An empty label means the slot is never shown.
struct MenuType {
  QString Name;
  QString labelIcon;
  std::array<QString, kMenuSlots> items;
  std::array<QString, kMenuSlots> Imgs;
  std::array<TMenuProc, kMenuSlots> Proc{};
};

using AMenuElements = std::vector<MenuType>;

// The console page's drop-down menus (MnMainMenu, MnPlant, MnThread, MnLanguage).
AMenuElements GetConsoleMenus();
// The start page's icon menus (MnMainMenu, MnParams, MnEmpty).
AMenuElements GetMainMenus();

class TMenu {
 public:
  // Builds a menu over the form's slot controls (found by name) and shows MnMainMenu.
  TMenu(TMainForm& form, MenuKind K, int MWidth, int MHeight, AMenuElements M);

  // Shows the record of that name and records it in the history; an unknown name does nothing.
  void LoadMenus(const QString& M);
  // Clears the history and shows the main menu.
  void forceMainmenu();
  // Back one level.
  void Goback();
  // Runs the action of slot Index.
  void SubmenuClicked(int Index);
  // Header click: the icon menu goes back, the drop-down menu opens or closes.
  void MainMenuClicked();
  // Opens the drop-down panel when it is hidden (unless ForceHide), else hides it.
  void MenuHideShow(bool ForceHide);
  void EnableMenu() { SubmenuEnabled = true; }
  QString GetCurrentMenu() const;

  int MenuHeight = 0;
  MenuKind Kind;
  AMenuElements Actualmenu;
  int CurrentMenu = -1;
  std::vector<QLabel*> MenuLabels;
  std::vector<TImage*> MenuImages;
  std::vector<QFrame*> MenuLayers;
  // History of loaded menus; as many entries as slots, the main menu always first.
  std::vector<QString> NestedMenu;
  std::vector<QString> NestedMenuLb;
  int Nestedindex = 0;
  bool SubmenuEnabled = false;
  QString OldFatherMenuLabel;
  QString FatherMenuLabel;

 private:
  int SlotCount() const { return Kind == MenuKind::MenuIcon ? kIconMenuItems : DropMenuItems; }
  void PushHistory(const QString& M);

  TMainForm& form_;
};

}  // namespace calv::pontiva
