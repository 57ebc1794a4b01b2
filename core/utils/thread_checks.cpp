#include "core/utils/thread_checks.h"

#include <QCoreApplication>
#include <QThread>

namespace kelmor {

#ifndef QT_NO_DEBUG
namespace {
bool onEventLoop() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}
}  // namespace

void assertOnEventLoop() {
    Q_ASSERT_X(onEventLoop(), "assertOnEventLoop", "called off the event loop's thread");
}

void assertOnWorker() {
    Q_ASSERT_X(QCoreApplication::instance() == nullptr || !onEventLoop(), "assertOnWorker",
               "called on the event loop's thread");
}
#endif

}  // namespace kelmor
