#pragma once
// The line an empty list shows in its middle, saying what would fill it ("Add an account..."). Main thread only.

#include <QObject>
#include <QString>

class QAbstractItemView;
class QLabel;

namespace shared {

class TEmptyHint : public QObject {
public:
    // Shows `text` over `view` whenever its model has no rows; owned by the view.
    TEmptyHint(QAbstractItemView* view, const QString& text);

    void SetText(const QString& text);
    QString Text() const;
    // Whether the hint shows now (the list is empty and shown).
    bool Showing() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Update();

    QAbstractItemView* FView;
    QLabel* FLabel;
};

}  // namespace shared
