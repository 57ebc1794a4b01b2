// How a view of the window follows a value it shows: it hands a watch its context object and a
// callback, which gets the current value at once (when one is known) and every later one for as
// long as the context lives. ValueFeed is the one place such values are kept and fanned out.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelmor::ui {

template <typename T>
using Watch = std::function<void(QObject* context, std::function<void(const T&)> onValue)>;

// Made with std::make_shared. `arm` runs once, on the first watch: whoever feeds it starts
// listening only when a view first asks.
template <typename T> class ValueFeed : public std::enable_shared_from_this<ValueFeed<T>> {
public:
    explicit ValueFeed(std::optional<T> initial = std::nullopt,
                       std::function<void(std::weak_ptr<ValueFeed<T>>)> arm = {})
        : value_(std::move(initial)), arm_(std::move(arm)) {}

    void set(T value) {
        value_ = std::move(value);
        // Copied: a callback may add watchers or drop its own view.
        const auto listeners = listeners_;
        const T current = *value_;
        for (const auto& listener : listeners) {
            if (listener.context) listener.callback(current);
        }
        std::erase_if(listeners_, [](const Listener& l) { return !l.context; });
    }
    const std::optional<T>& value() const { return value_; }

    Watch<T> watch() {
        std::weak_ptr<ValueFeed<T>> weak = this->weak_from_this();
        return [weak](QObject* context, std::function<void(const T&)> onValue) {
            auto self = weak.lock();
            if (!self || !context) return;
            // Armed before the watcher joins: a value the arming sets at once reaches it once.
            if (self->arm_) {
                auto arm = std::move(self->arm_);
                self->arm_ = nullptr;
                arm(weak);
            }
            self->listeners_.push_back(Listener{QPointer<QObject>(context), onValue});
            if (self->value_) onValue(*self->value_);
        };
    }

private:
    struct Listener {
        QPointer<QObject> context;
        std::function<void(const T&)> callback;
    };
    std::optional<T> value_;
    std::function<void(std::weak_ptr<ValueFeed<T>>)> arm_;
    std::vector<Listener> listeners_;
};

// A watch that never delivers: the view shows its "not known yet" state.
template <typename T> Watch<T> silentWatch() {
    return [](QObject*, std::function<void(const T&)>) {};
}

}  // namespace kelmor::ui
