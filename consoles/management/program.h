#pragma once
// Start-up of Calvastro3Console.

#include <QString>

#include <memory>

#include "management/hooks.h"
#include "management/main_window.h"

namespace calv::mgmt {

// Reads the settings file, makes the main window and then, as the program always has, one
// unseen instance of each other window: those that read a database on creation report a
// database that cannot be opened already at start. Returns the main window, not yet shown.
std::unique_ptr<TCalvastro3> StartProgram(const QString& iniPath, UiHooks& hooks, ConsoleWindows& consoles);

// The windows name the fonts of the desktop they were drawn for; these stand in for them
// (narrow faces for Tahoma, so texts fit the same column widths).
void InstallFontSubstitutes();

// The program: settings beside the executable, the desktop's dialogs, the message loop.
int RunProgram(int argc, char** argv);

}  // namespace calv::mgmt
