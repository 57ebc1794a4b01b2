// How a section of the window follows a service without holding it: it hands a context and a
// callback, and the callback runs after every change for as long as the context lives.
#pragma once

#include <functional>

class QObject;

namespace kelmor::ui {

using SectionWatch = std::function<void(QObject* context, std::function<void()> changed)>;

}  // namespace kelmor::ui
