/*
 * Builds a fixed-size about dialog with a bold italic product label, a version label, a link to
 * the product's web site and a Close button. ProductSiteUrl reads the site's address from the main
 * settings section, falling back to kDefaultProductSiteUrl, and OpenProductSite hands that address
 * to the desktop. The dialog reads the address once, when it is built. ShowLink rebuilds the
 * link's markup each time the hover state changes. Close rejects the dialog, so it always ends
 * with Rejected.
 */
#include "shared/FormAbout.h"

#include <QDesktopServices>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/Settings.h"

namespace shared {

namespace {
constexpr const char* kAboutCaption = "About Varnok";
constexpr const char* kProductLabel = "Varnok for Windows";
constexpr const char* kVersionLabel = "Version 0.10 Beta";
constexpr const char* kWebsiteLabel = "Visit our website";
constexpr const char* kCloseCaption = "Close";
constexpr int kProductFontPixels = 16;
}  // namespace

QString ProductSiteUrl() {
    return QString::fromStdString(platform::TSettingsSection::ForReading(platform::kSectionMain)
                                      .ReadText("ProductSiteUrl", kDefaultProductSiteUrl));
}

void OpenProductSite() { QDesktopServices::openUrl(QUrl(ProductSiteUrl())); }

// FSiteUrl is read here once, so a change to the setting shows only in the next dialog.
TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent), FSiteUrl(ProductSiteUrl()) {
    setObjectName("frmAbout");
    setWindowTitle(kAboutCaption);

    auto* product = new QLabel(kProductLabel, this);
    product->setObjectName("lblProduct");
    // A new font starts at the default size, so the pixel size, weight and slant are all set
    // before the label takes it.
    QFont productFont("Arial");
    productFont.setPixelSize(kProductFontPixels);
    productFont.setBold(true);
    productFont.setItalic(true);
    product->setFont(productFont);

    auto* version = new QLabel(kVersionLabel, this);
    version->setObjectName("lblVersion");

    FLinkLabel = new QLabel(this);
    FLinkLabel->setObjectName("lblWebsite");
    FLinkLabel->setTextFormat(Qt::RichText);
    FLinkLabel->setToolTip(FSiteUrl);
    connect(FLinkLabel, &QLabel::linkActivated, this,
            [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
    // An empty link means the pointer has left it, so the underline goes.
    connect(FLinkLabel, &QLabel::linkHovered, this, [this](const QString& link) { ShowLink(!link.isEmpty()); });
    // Gives the label its first text; without it the label stays empty and there is nothing to
    // hover or click.
    ShowLink(false);

    auto* close = new QPushButton(kCloseCaption, this);
    close->setObjectName("btnClose");
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(product);
    layout->addWidget(version);
    layout->addWidget(FLinkLabel);
    layout->addLayout(buttons);
    // The dialog takes its layout's size and cannot be resized by the user.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// The link is blue, and underlined while the mouse is over it.
void TfrmAbout::ShowLink(bool hot) {
    // The address is escaped because the label shows rich text, and a quote or angle bracket in a
    // configured address would otherwise break the anchor.
    FLinkLabel->setText(QString("<a href=\"%1\" style=\"color: blue; text-decoration: %2\">%3</a>")
                            .arg(FSiteUrl.toHtmlEscaped(), hot ? "underline" : "none", kWebsiteLabel));
}

}  // namespace shared
