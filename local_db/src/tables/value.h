// The members of a companion (a partial set of column values for one write): each is absent
// (not written), present with a value, or present as null (SQL NULL). `Req<T>` is the member of
// an insert form that the compiler requires to be given.
#pragma once

#include "core/utils/date_time.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace kelmor::db {

namespace detail {
// A U that becomes a T without losing anything (no 0.5 into an integer, no pointer into a
// bool); whole numbers may go into a real.
template <typename U, typename T>
concept ConvertsCleanly =
    !std::is_same_v<std::remove_cvref_t<U>, std::nullptr_t> &&
    !(std::is_same_v<T, bool> && !std::is_same_v<std::remove_cvref_t<U>, bool>)&&(requires(U && u) {
        T{std::forward<U>(u)};
    } || (std::is_same_v<T, double> && std::is_integral_v<std::remove_cvref_t<U>> &&
          !std::is_same_v<std::remove_cvref_t<U>, bool>));
}  // namespace detail

template <typename T> class Value {
public:
    using value_type = T;

    Value() = default;  // absent
    Value(std::nullptr_t) : state_(State::Null) {}
    template <typename U>
    requires detail::ConvertsCleanly<U, T> Value(U&& value)
        : state_(State::Set), value_(static_cast<T>(std::forward<U>(value))) {}
    // An empty optional is a present null.
    template <typename U>
    requires detail::ConvertsCleanly<const U&, T> Value(const std::optional<U>& value)
        : state_(value ? State::Set : State::Null), value_(value ? static_cast<T>(*value) : T{}) {}

    static Value absent() { return Value(); }
    static Value null() { return Value(nullptr); }

    bool isPresent() const { return state_ != State::Absent; }
    bool isAbsent() const { return state_ == State::Absent; }
    bool isNull() const { return state_ == State::Null; }
    bool hasValue() const { return state_ == State::Set; }

    // The value; throws std::logic_error when the member is absent or null.
    const T& value() const {
        if (state_ != State::Set) throw std::logic_error("Value holds no value");
        return value_;
    }
    // The present value as an optional (null and absent alike give an empty optional).
    std::optional<T> toOptional() const {
        return state_ == State::Set ? std::optional<T>(value_) : std::nullopt;
    }

    friend bool operator==(const Value& a, const Value& b) {
        if (a.state_ != b.state_) return false;
        if (a.state_ != State::Set) return true;
        if constexpr (std::is_same_v<T, DateTime>) {
            return a.value_.micros == b.value_.micros;  // the same instant
        } else {
            return a.value_ == b.value_;
        }
    }

private:
    enum class State : unsigned char { Absent, Null, Set };
    State state_ = State::Absent;
    T value_{};
};

// A member that an insert form requires: it has no default, so leaving it out of the
// designated initializer does not compile.
template <typename T> class Req {
public:
    template <typename U>
    requires detail::ConvertsCleanly<U, T> Req(U&& value)
        : value_(static_cast<T>(std::forward<U>(value))) {}

    const T& get() const { return value_; }
    T& get() { return value_; }

private:
    T value_;
};

// The rowid member of a companion whose table's key is its AUTOINCREMENT integer (that key
// already is the row id): holds nothing and cannot be given.
struct NoRowid {
    bool operator==(const NoRowid&) const = default;
};

}  // namespace kelmor::db
