#include "tray/TrayImages.h"

#include <QPainter>
#include <QPolygonF>

namespace tray {

namespace {

// The sixteen standard colours that a 16-colour icon may use (those drawn here).
const QColor kBlack(0, 0, 0);
const QColor kNavy(0, 0, 128);
const QColor kGray(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kYellow(255, 255, 0);
const QColor kWhite(255, 255, 255);

// The sizes a notification area asks for: 16 is the grid itself, the others are the common panel sizes.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// All drawing uses a 16 x 16 grid; a pixel of the grid is a square of size / 16 pixels.
constexpr qreal kGrid = 16.0;

void DrawBase(QPainter& p) {
    p.setPen(QPen(kBlack, 1));
    p.setBrush(kNavy);
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    // The V: two strokes meeting at the bottom.
    QPolygonF v({{3, 3.5}, {6, 3.5}, {8, 10}, {10, 3.5}, {13, 3.5}, {9.2, 12.5}, {6.8, 12.5}});
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    p.drawPolygon(v);
}

void DrawChequered(QPainter& p) {
    constexpr int kCell = 4;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            p.fillRect(QRectF(column * kCell, row * kCell, kCell, kCell), (row + column) % 2 ? kBlack : kYellow);
    p.setPen(QPen(kBlack, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, 15, 15));
}

// The body of an envelope from `top` to the bottom of the grid, with its outline.
void DrawEnvelopeBody(QPainter& p, qreal top) {
    p.setPen(QPen(kBlack, 1));
    p.setBrush(kWhite);
    p.drawRect(QRectF(0.5, top, 15, 14.5 - top));
}

void DrawClosedEnvelope(QPainter& p) {
    DrawEnvelopeBody(p, 3.5);
    // The closed flap: two lines from the top corners meeting in the middle.
    p.drawPolyline(QPolygonF({{0.5, 3.5}, {8, 9.5}, {15.5, 3.5}}));
    // The lower folds.
    p.setPen(QPen(kGray, 1));
    p.drawLine(QPointF(1.5, 13.5), QPointF(6, 9.5));
    p.drawLine(QPointF(14.5, 13.5), QPointF(10, 9.5));
}

void DrawOpenEnvelopeBanded(QPainter& p) {
    // The open flap stands above the body, its inside grey.
    p.setPen(QPen(kBlack, 1));
    p.setBrush(kSilver);
    p.drawPolygon(QPolygonF({{0.5, 6.5}, {8, 0.5}, {15.5, 6.5}}));
    DrawEnvelopeBody(p, 6.5);
    p.drawPolyline(QPolygonF({{0.5, 6.5}, {8, 10}, {15.5, 6.5}}));
    // The band across the lower body, inside its outline: yellow with black diagonal stripes, like warning
    // tape. Whole grid pixels keep the stripes even at 16 pixels.
    const QRectF band(1, 11, 14, 3);
    p.save();
    p.setClipRect(band);
    p.fillRect(band, kYellow);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlack);
    for (int x = -3; x < 16; x += 4)
        p.drawPolygon(QPolygonF({{x + 0.0, 14}, {x + 2.0, 14}, {x + 5.0, 11}, {x + 3.0, 11}}));
    p.restore();
    p.setPen(QPen(kBlack, 1));
    p.drawLine(QPointF(0.5, 10.5), QPointF(15.5, 10.5));
}

}  // namespace

QImage DrawTrayImage(TTrayImage image, int size) {
    QImage result(size, size, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter p(&result);
    // At the grid's own size every edge falls on a pixel; larger sizes are smoothed.
    p.setRenderHint(QPainter::Antialiasing, size > static_cast<int>(kGrid));
    p.scale(size / kGrid, size / kGrid);
    switch (image) {
        case TTrayImage::Base:
            DrawBase(p);
            break;
        case TTrayImage::Chequered:
            DrawChequered(p);
            break;
        case TTrayImage::ClosedEnvelope:
            DrawClosedEnvelope(p);
            break;
        case TTrayImage::OpenEnvelopeBanded:
            DrawOpenEnvelopeBanded(p);
            break;
    }
    return result;
}

QIcon TrayIcon(TTrayImage image) {
    QIcon icon;
    for (int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(DrawTrayImage(image, size)));
    return icon;
}

TTrayImage ImageListImage(int index) {
    static constexpr TTrayImage kImageList[kImageListCount] = {TTrayImage::Chequered, TTrayImage::ClosedEnvelope,
                                                               TTrayImage::OpenEnvelopeBanded};
    return kImageList[index];
}

}  // namespace tray
