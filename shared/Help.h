#pragma once
// The user guide: the Help of the tray menu, the main window and its dialogs opens it in the desktop's
// browser, at the section that the window is about (target varnok_about, Qt Widgets).
//
// The guide is docs/user-guide.md, made into help/user-guide.html beside the programs at build time and
// installed in share/varnok/help/ beside lib/varnok/.

#include <QString>
#include <QUrl>
#include <string>

class QWidget;

namespace shared {

// The sections that Help buttons open: the anchors of the guide's headings.
inline constexpr const char* kHelpTray = "the-tray";
inline constexpr const char* kHelpMainWindow = "the-main-window";
inline constexpr const char* kHelpAccounts = "accounts";
inline constexpr const char* kHelpSettings = "settings";

// The guide's address at `section`; empty when the guide is in neither place next to `programDir` (the
// folder of the running program, with its trailing separator).
QUrl HelpUrl(const std::string& programDir, const char* section);
// Opens the guide at `section` in the desktop's browser; when it is not installed, says so in a message box
// over `parent`.
void OpenHelp(QWidget* parent, const char* section);

}  // namespace shared
