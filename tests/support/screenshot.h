// Saves what a window test shows as "<name>.png" into $KELMOR_SCREENSHOT_DIR (make screenshots
// sets it and runs the tests under Xvfb); does nothing when it is not set.
#pragma once

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

namespace kelmor::test {

inline void saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("KELMOR_SCREENSHOT_DIR");
    if (folder.isEmpty() || !widget) return;
    QApplication::processEvents();
    QDir().mkpath(folder);
    widget->grab().save(folder + "/" + name + ".png", "PNG");
}

}  // namespace kelmor::test
