// The fake Rahmat module on a thread of its own, so that its latency timers and sockets never
// wait for the event loop the server under test runs on.
#pragma once

#include "tests/support/fake_rahmat.h"

#include <QObject>
#include <QThread>

#include <memory>
#include <string>

namespace kelmor::bench {

class FakeModuleThread {
public:
    explicit FakeModuleThread(test::FakeRahmatOptions options) {
        thread_.start();
        home_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &home_, [this, options] { fake_ = std::make_unique<test::FakeRahmat>(options); },
            Qt::BlockingQueuedConnection);
        baseUrl_ = "http://127.0.0.1:" + std::to_string(port());
    }
    ~FakeModuleThread() {
        QMetaObject::invokeMethod(
            &home_, [this] { fake_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    FakeModuleThread(const FakeModuleThread&) = delete;
    FakeModuleThread& operator=(const FakeModuleThread&) = delete;

    const std::string& baseUrl() const { return baseUrl_; }
    int receipts() {
        int n = 0;
        QMetaObject::invokeMethod(
            &home_, [this, &n] { n = fake_->receiptCount(); }, Qt::BlockingQueuedConnection);
        return n;
    }

private:
    quint16 port() {
        quint16 p = 0;
        QMetaObject::invokeMethod(
            &home_, [this, &p] { p = fake_->port(); }, Qt::BlockingQueuedConnection);
        return p;
    }

    QThread thread_;
    QObject home_;
    std::unique_ptr<test::FakeRahmat> fake_;
    std::string baseUrl_;
};

}  // namespace kelmor::bench
