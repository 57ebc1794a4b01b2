// Ownership of a QObject that may live on another thread: it is deleted on its own thread, by
// that thread's loop, whichever thread lets go of it.
#pragma once

#include <QObject>

#include <memory>

namespace kelmor {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

template <class T> using DeletedLater = std::unique_ptr<T, DeleteLater>;

}  // namespace kelmor
