#pragma once
// What the parts of the local console's window (main_form.cpp, tile_pages.cpp, log_view.cpp,
// menu_actions.cpp, command_flow.cpp) share among themselves.

#include <QString>
#include <string>

namespace calv::pontiva {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

// A line break inside a dialog's text.
inline constexpr char kCRLF[] = "\r\n";

}  // namespace calv::pontiva
