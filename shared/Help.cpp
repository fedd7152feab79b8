/*
 * Finds the installed user guide and opens it in the browser at a heading's anchor. HelpUrl tries
 * the places in kPlaces in order and returns the first file that exists, as a URL with the section
 * as its fragment. OpenHelp searches from the running program's folder and shows a notice if
 * nothing is found or the desktop cannot open it.
 */
#include "shared/Help.h"

#include <QDesktopServices>
#include <QFileInfo>

#include "platform/Paths.h"
#include "shared/MessageBox.h"

namespace shared {

namespace {

// Beside the programs of a build; installed, share/varnok/help/ beside lib/varnok/.
constexpr const char* kPlaces[] = {"help/user-guide.html", "../../share/varnok/help/user-guide.html"};

constexpr const char* kHelpTitle = "Varnok Help";
constexpr const char* kNoGuide =
    "The Varnok user guide is not installed. It is also in the Varnok sources, as docs/user-guide.md.";

}  // namespace

QUrl HelpUrl(const std::string& programDir, const char* section) {
    for (const char* place : kPlaces) {
        // The place is appended directly, so programDir must end with a separator.
        QFileInfo guide(QString::fromStdString(programDir) + place);
        if (!guide.isFile()) continue;
        // Canonical, so the URL carries no ".." segments.
        QUrl url = QUrl::fromLocalFile(guide.canonicalFilePath());
        url.setFragment(section);
        return url;
    }
    return {};
}

void OpenHelp(QWidget* parent, const char* section) {
    const QUrl url = HelpUrl(platform::ExecutableDir(), section);
    if (url.isEmpty() || !QDesktopServices::openUrl(url)) TMessageBox::Information(parent, kHelpTitle, kNoGuide);
}

}  // namespace shared
