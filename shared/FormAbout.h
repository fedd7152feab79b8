#pragma once
// The about box that the tray program and the main window show, and the product's web site that it, the tray
// menu and the main window open (target varnok_about, Qt Widgets).

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace shared {

// The product's web site: Main/ProductSiteUrl, else kDefaultProductSiteUrl.
QString ProductSiteUrl();
// Asks the desktop to open ProductSiteUrl() in the user's browser.
void OpenProductSite();

inline constexpr const char* kDefaultProductSiteUrl = "https://varnok.example/";

// The about box, shown modally and released by its caller. Main thread only.
class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);

private:
    void ShowLink(bool hot);

    QString FSiteUrl;
    QLabel* FLinkLabel;
};

}  // namespace shared
