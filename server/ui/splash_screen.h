// The page the boot gate shows while the boot mode or the cloud session is being worked out,
// and when either failed: no controls, it stays until one of the gate's inputs changes.
#pragma once

#include <QWidget>

class QLabel;
class QTimer;

namespace kelmor::ui {

// A turning arc: something is being worked on.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* timer_;
    int angle_ = 0;
};

class SplashScreen : public QWidget {
    Q_OBJECT
public:
    SplashScreen(const QString& message, bool error, QWidget* parent = nullptr);

    QString message() const;
    bool isError() const { return error_; }

private:
    bool error_;
    QLabel* message_;
};

}  // namespace kelmor::ui
