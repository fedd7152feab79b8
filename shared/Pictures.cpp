/*
 * Draws the program's toolbar and navigation pictures with QPainter instead of loading image
 * files. DrawPicture makes a transparent square image and scales the painter so that 16 units span
 * it. Draw then paints the requested TPicture using helpers that share one set of colours.
 * PictureIcon renders each picture at kActionImageSize and at kNavigationImageSize into one QIcon.
 * ActionPicture maps an action's index to its picture and throws for any index it does not map.
 */
#include "shared/Pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <stdexcept>

namespace shared {

namespace {

const QColor kOutline(40, 40, 40);
const QColor kPaper(255, 255, 255);
const QColor kEnvelope(250, 246, 228);
const QColor kFold(150, 140, 110);
const QColor kRed(204, 32, 32);
const QColor kGreen(30, 150, 50);
const QColor kBlue(30, 90, 190);
const QColor kGray(128, 128, 128);
const QColor kLightGray(215, 215, 215);
const QColor kTray(110, 130, 160);
const QColor kFolder(236, 190, 80);
const QColor kSteel(120, 130, 140);

// Every picture is drawn on a 16 x 16 grid; the painter scales it to the size asked for.
constexpr qreal kGrid = 16.0;

// Round caps and joins make line ends and corners rounded rather than square.
QPen Pen(const QColor& colour, qreal width = 1.0) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A closed envelope in the rectangle `r`.
void Envelope(QPainter& p, const QRectF& r) {
    p.setPen(Pen(kOutline));
    p.setBrush(kEnvelope);
    p.drawRect(r);
    p.setPen(Pen(kFold));
    // The flap runs from the top corners down to 60% of the height at the centre; for QRectF(0.5,
    // 3.5, 15, 10) that point is (8, 9.5).
    p.drawPolyline(QPolygonF({r.topLeft(), QPointF(r.center().x(), r.top() + r.height() * 0.6), r.topRight()}));
}

// An arrow pointing down with its tip at `tip`, `length` long.
void ArrowDown(QPainter& p, QPointF tip, qreal length, const QColor& colour) {
    p.setPen(Pen(colour, 2.0));
    // The shaft stops one unit short, but its two-unit round cap reaches the tip under the filled
    // head.
    p.drawLine(QPointF(tip.x(), tip.y() - length), QPointF(tip.x(), tip.y() - 1.0));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The head is a triangle 5.2 units wide and 2.8 tall, filled without a pen so that it ends
    // sharply at the tip.
    p.drawPolygon(QPolygonF({QPointF(tip.x() - 2.6, tip.y() - 2.8), QPointF(tip.x() + 2.6, tip.y() - 2.8), tip}));
}

void Plus(QPainter& p, QPointF centre, qreal half, const QColor& colour, qreal width = 2.2) {
    p.setPen(Pen(colour, width));
    p.drawLine(QPointF(centre.x() - half, centre.y()), QPointF(centre.x() + half, centre.y()));
    p.drawLine(QPointF(centre.x(), centre.y() - half), QPointF(centre.x(), centre.y() + half));
}

void Cross(QPainter& p, const QRectF& r, const QColor& colour, qreal width) {
    p.setPen(Pen(colour, width));
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomLeft());
}

void Tick(QPainter& p, const QRectF& r, const QColor& colour, qreal width) {
    p.setPen(Pen(colour, width));
    // The stroke runs from the middle of the left edge to 38% of the way along the bottom, then up
    // to the top right; for QRectF(7.5, 7, 7.5, 7) the points are (7.5, 10.5), (10.35, 14) and
    // (15, 7).
    p.drawPolyline(
        QPolygonF({QPointF(r.left(), r.center().y()), QPointF(r.left() + r.width() * 0.38, r.bottom()), r.topRight()}));
}

// A sheet of paper with `lines` text lines.
void Page(QPainter& p, const QRectF& r, int lines) {
    p.setPen(Pen(kOutline));
    p.setBrush(kPaper);
    p.drawRect(r);
    p.setPen(Pen(kGray, 0.8));
    for (int i = 0; i < lines; ++i) {
        // The first line is 2 units below the top and each next one 2 lower; odd lines end 1.5
        // units earlier to look like ragged text. With top 0.5 and 6 lines, they fall at 2.5
        // through 12.5. Zero lines leaves a blank sheet.
        qreal y = r.top() + 2.0 + i * 2.0;
        p.drawLine(QPointF(r.left() + 1.5, y), QPointF(r.right() - 1.5 - (i % 2) * 1.5, y));
    }
}

void Folder(QPainter& p) {
    p.setPen(Pen(kOutline));
    p.setBrush(kFolder);
    // The folder has a tab at the top left and is drawn at fixed grid positions.
    p.drawPolygon(QPolygonF({{0.5, 4.5}, {5.5, 4.5}, {7, 6}, {15.5, 6}, {15.5, 14.5}, {0.5, 14.5}}));
}

void Gear(QPainter& p) {
    QPainterPath teeth;
    constexpr int kTeeth = 8;
    for (int i = 0; i < kTeeth; ++i) {
        QTransform turn;
        turn.translate(8, 8);
        turn.rotate(i * 360.0 / kTeeth);
        // Each tooth is a trapezoid from radius 4 out to 7.4 above the centre; translating to (8,
        // 8) before rotating by i × 45° turns it about the gear's centre.
        teeth.addPolygon(turn.map(QPolygonF({{-1.4, -7.4}, {1.4, -7.4}, {1.8, -4}, {-1.8, -4}})));
    }
    QPainterPath wheel;
    wheel.addEllipse(QPointF(8, 8), 5.2, 5.2);
    QPainterPath hole;
    hole.addEllipse(QPointF(8, 8), 2.0, 2.0);
    p.setPen(Pen(kOutline, 0.9));
    p.setBrush(kSteel);
    // Uniting the teeth with the wheel and cutting out the hole gives one outline, so the pen
    // traces only the gear's outer edge and the hole.
    p.drawPath(teeth.united(wheel).subtracted(hole));
}

// A value with no case here leaves the image transparent. Pen and brush stay set between steps, so
// each case sets whatever it fills or strokes with.
void Draw(QPainter& p, TPicture picture) {
    switch (picture) {
        case TPicture::Inbox:
            // A letter tray with an envelope lying in it.
            Envelope(p, QRectF(3, 2.5, 10, 7));
            p.setPen(Pen(kOutline));
            p.setBrush(kTray);
            p.drawPolygon(QPolygonF({{0.5, 8.5},
                                     {4.5, 8.5},
                                     {5.5, 10.5},
                                     {10.5, 10.5},
                                     {11.5, 8.5},
                                     {15.5, 8.5},
                                     {15.5, 14.5},
                                     {0.5, 14.5}}));
            break;
        case TPicture::JunkMail:
            Envelope(p, QRectF(0.5, 3.5, 15, 10));
            Cross(p, QRectF(4, 4.5, 8, 8), kRed, 2.4);
            break;
        case TPicture::WhiteList:
            Page(p, QRectF(1.5, 0.5, 10, 14), 6);
            Tick(p, QRectF(7.5, 7, 7.5, 7), kGreen, 2.4);
            break;
        case TPicture::Accounts: {
            // A mail server at the back, a person in front.
            p.setPen(Pen(kOutline));
            p.setBrush(kLightGray);
            p.drawRect(QRectF(8.5, 0.5, 7, 12));
            p.setPen(Pen(kGray));
            for (qreal y : {3.0, 5.5, 8.0}) p.drawLine(QPointF(10, y), QPointF(14, y));
            p.setPen(Pen(kOutline));
            p.setBrush(kBlue);
            p.drawEllipse(QPointF(5.5, 6), 2.6, 2.6);
            QPainterPath body;
            body.moveTo(0.5, 15.5);
            body.cubicTo(0.5, 9.5, 10.5, 9.5, 10.5, 15.5);
            body.closeSubpath();
            p.drawPath(body);
            break;
        }
        case TPicture::LocalFilters:
            p.setPen(Pen(kOutline));
            p.setBrush(kBlue);
            p.drawPolygon(QPolygonF({{0.5, 1.5}, {15.5, 1.5}, {9.5, 8.5}, {9.5, 14.5}, {6.5, 12.5}, {6.5, 8.5}}));
            p.setPen(Pen(QColor(140, 180, 240), 0.9));
            p.drawLine(QPointF(2.5, 3), QPointF(13.5, 3));
            break;
        case TPicture::Suspend:
            p.setPen(Pen(kOutline));
            p.setBrush(QColor(230, 150, 20));
            p.drawRect(QRectF(3.5, 2.5, 3, 11));
            p.drawRect(QRectF(9.5, 2.5, 3, 11));
            break;
        case TPicture::Delete:
            Cross(p, QRectF(3, 3, 10, 10), kRed, 3.0);
            break;
        case TPicture::Check:
        // Both values get the same picture.
        case TPicture::CheckNow:
            Envelope(p, QRectF(0.5, 6.5, 15, 9));
            ArrowDown(p, QPointF(8, 10), 9.5, kGreen);
            break;
        case TPicture::CheckAll:
            Envelope(p, QRectF(3.5, 4.5, 12, 8));
            Envelope(p, QRectF(0.5, 7.5, 12, 8));
            // One shorter arrow points into the back envelope.
            ArrowDown(p, QPointF(12, 7), 7, kGreen);
            break;
        case TPicture::Settings:
            Gear(p);
            break;
        case TPicture::Help: {
            p.setPen(Pen(kOutline));
            p.setBrush(kBlue);
            p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
            QFont font("DejaVu Sans");
            // The size is in grid units, so the mark is 12 of 16 units tall at any image size.
            font.setPixelSize(12);
            font.setBold(true);
            p.setFont(font);
            p.setPen(kPaper);
            p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, "?");
            break;
        }
        case TPicture::Block:
            p.setPen(Pen(kRed, 2.2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            // The bar runs from lower left to upper right and ends inside the ring.
            p.drawLine(QPointF(3.6, 12.4), QPointF(12.4, 3.6));
            break;
        case TPicture::Web:
            // A globe: its outline, the equator and two meridians.
            p.setPen(Pen(kBlue, 1.2));
            p.setBrush(QColor(200, 225, 250));
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            // Cleared after filling the globe so the meridian ellipse is only outlined.
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(5, 1.5, 6, 13));
            p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
            p.drawLine(QPointF(8, 1.5), QPointF(8, 14.5));
            break;
        case TPicture::Unblock:
            p.setPen(Pen(kGreen, 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(1, 1, 14, 14));
            Tick(p, QRectF(4.2, 5, 7.6, 6), kGreen, 2.2);
            break;
        case TPicture::AddToWhitelist:
            Page(p, QRectF(0.5, 0.5, 10, 14), 6);
            p.setPen(Qt::NoPen);
            p.setBrush(kPaper);
            // A disc of paper colour, drawn without a pen, masks the page's corner so the plus
            // stands clear of the text lines.
            p.drawEllipse(QPointF(11.5, 11.5), 4.3, 4.3);
            Plus(p, QPointF(11.5, 11.5), 3.2, kGreen);
            break;
        case TPicture::SendError: {
            Envelope(p, QRectF(0.5, 5.5, 12, 9));
            QPainterPath back;
            back.moveTo(15, 9);
            back.cubicTo(15, 2, 9, 1.5, 5.5, 2.5);
            p.setPen(Pen(kRed, 1.8));
            p.setBrush(Qt::NoBrush);
            p.drawPath(back);
            p.setPen(Qt::NoPen);
            p.setBrush(kRed);
            // The arrowhead sits at the curve's end near (5.5, 2.5) and points back towards the
            // left.
            p.drawPolygon(QPolygonF({{3.5, 2.6}, {7, 0}, {7.4, 5.2}}));
            break;
        }
        case TPicture::ViewDetails:
            Page(p, QRectF(1.5, 0.5, 13, 15), 7);
            break;
        case TPicture::ViewMessage:
            // A blank sheet, then a heading, a picture block and text lines of its own.
            Page(p, QRectF(1.5, 0.5, 13, 15), 0);
            p.setPen(Pen(kBlue, 1.6));
            p.drawLine(QPointF(3.5, 3), QPointF(12.5, 3));
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(120, 180, 90));
            p.drawRect(QRectF(3.5, 5.5, 5, 4));
            p.setPen(Pen(kGray, 0.8));
            for (qreal y : {6.5, 8.5}) p.drawLine(QPointF(9.5, y), QPointF(12.5, y));
            for (qreal y : {11.5, 13.5}) p.drawLine(QPointF(3.5, y), QPointF(12.5, y));
            break;
        case TPicture::Add:
            Plus(p, QPointF(8, 8), 5.5, kGreen, 3.2);
            break;
        case TPicture::Remove:
            p.setPen(Pen(kRed, 3.2));
            p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
            break;
        case TPicture::Import:
            Folder(p);
            ArrowDown(p, QPointF(10, 12.5), 11, kGreen);
            break;
        case TPicture::Export: {
            Folder(p);
            p.setPen(Pen(kBlue, 2.0));
            p.drawLine(QPointF(10, 13), QPointF(10, 3));
            p.setPen(Qt::NoPen);
            p.setBrush(kBlue);
            p.drawPolygon(QPolygonF({{7.4, 3.8}, {12.6, 3.8}, {10, 0.6}}));
            break;
        }
        case TPicture::Properties:
            Page(p, QRectF(0.5, 1.5, 12, 13), 5);
            p.setPen(Pen(QColor(200, 120, 20), 2.4));
            // A pencil: the coloured body, then a dark point at its lower end.
            p.drawLine(QPointF(8, 12.5), QPointF(14.5, 5));
            p.setPen(Pen(kOutline, 1.2));
            p.drawLine(QPointF(7.2, 14.6), QPointF(8, 12.5));
            break;
        case TPicture::AccountActive:
            p.setPen(Pen(kOutline));
            p.setBrush(kPaper);
            p.drawRect(QRectF(1.5, 1.5, 13, 13));
            Tick(p, QRectF(3.8, 4.5, 8.4, 7.5), kGreen, 2.4);
            break;
        case TPicture::AccountInactive:
            p.setPen(Pen(kGray));
            p.setBrush(kLightGray);
            p.drawRect(QRectF(1.5, 1.5, 13, 13));
            break;
    }
}

}  // namespace

QImage DrawPicture(TPicture picture, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are not initialised, so the fill is needed for a transparent
    // background.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // For size 24 each unit is 1.5 pixels, so the grid point (8, 8) lands at (12, 12).
    p.scale(size / kGrid, size / kGrid);
    Draw(p, picture);
    return image;
}

QIcon PictureIcon(TPicture picture) {
    QIcon icon;
    // One pixmap is added for each size, so a view asking for either size gets a picture drawn at
    // that size.
    for (int size : {kActionImageSize, kNavigationImageSize})
        icon.addPixmap(QPixmap::fromImage(DrawPicture(picture, size)));
    return icon;
}

// Index 6 has no picture and throws, as do indexes below 0 or above 8.
TPicture ActionPicture(int index) {
    switch (index) {
        case 0:
            return TPicture::Suspend;
        case 1:
            return TPicture::Delete;
        case 2:
            return TPicture::Check;
        case 3:
            return TPicture::CheckAll;
        case 4:
            return TPicture::Settings;
        case 5:
            return TPicture::Help;
        case 7:
            return TPicture::Block;
        case 8:
            return TPicture::Unblock;
        default:
            throw std::out_of_range("no action image " + std::to_string(index));
    }
}

}  // namespace shared
