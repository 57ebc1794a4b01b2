// What a watching section is fed with: a value with its three faces (loading, data, error) and a
// subscription that hands the current face at once and every later one while a context lives.
// The composition root binds these to the real services; tests feed them by hand.
#pragma once

#include "core/utils/date_time.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLayout;
class QObject;
class QVBoxLayout;
class QWidget;

namespace kelmor {

class ServerLocalizations;

namespace ui {

template <typename T> struct Face {
    enum class Kind { loading, data, error };
    Kind kind = Kind::loading;
    T value{};
    std::string error;

    static Face loading() { return {}; }
    static Face of(T v) { return {Kind::data, std::move(v), {}}; }
    static Face failed(std::string e) { return {Kind::error, T{}, std::move(e)}; }
    bool isData() const { return kind == Kind::data; }
    bool isLoading() const { return kind == Kind::loading; }
    bool isError() const { return kind == Kind::error; }
};

// Calls `listener` with the current value at once (or soon), then with every later one, for as
// long as `context` lives.
template <typename T>
using Watch = std::function<void(QObject* context, std::function<void(const T&)> listener)>;

// A value held by hand that its watchers follow: what tests feed a section with, and what an
// adapter uses for a value it derives.
template <typename T> class Held {
public:
    explicit Held(T initial = T{}) : value_(std::move(initial)) {}

    const T& value() const { return value_; }
    void set(T value) {
        value_ = std::move(value);
        auto copy = listeners_;
        for (auto& [context, listener] : copy)
            if (context) listener(value_);
    }
    Watch<T> watch() {
        return [this](QObject* context, std::function<void(const T&)> listener) {
            listeners_.emplace_back(QPointer<QObject>(context), listener);
            listener(value_);
        };
    }
    int watcherCount() const {
        int n = 0;
        for (const auto& entry : listeners_)
            if (entry.first) ++n;
        return n;
    }

private:
    T value_;
    std::vector<std::pair<QPointer<QObject>, std::function<void(const T&)>>> listeners_;
};

// An ISO-8601 local time, "—" when absent.
QString timeText(const std::optional<DateTime>& at);
QString timeText(const DateTime& at);
// Deletes every item and widget of `layout` (nested layouts too).
void clearLayout(QLayout* layout);
// A scrolling column of cards inside `owner`; returns the column the cards go into.
QVBoxLayout* scrollingColumn(QWidget* owner);
// The bundle's error prefix ("Error: ") followed by the error, secrets hidden.
QString errorText(const ServerLocalizations& texts, const std::string& error);

}  // namespace ui
}  // namespace kelmor
