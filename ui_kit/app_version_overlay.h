// The small version pill drawn over every screen of the window, at its bottom-left corner. It
// lets every click and scroll through to what lies under it.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

namespace kelmor::ui {

class AppVersionOverlay : public QObject {
    Q_OBJECT
public:
    // Draws over `window`, which owns the pill.
    explicit AppVersionOverlay(QWidget* window);

    // "" while unknown, loading or unreadable: then nothing is drawn.
    void setVersion(const QString& version);
    // The pill, none while no version is shown.
    QLabel* pill() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPointer<QWidget> window_;
    QLabel* pill_;
};

}  // namespace kelmor::ui
