// One argument of a copy with changes that offers only some fields: either not given (the
// copy keeps the old value) or given. For an optional field, giving std::nullopt clears it,
// which differs from not giving the field at all:
//     product.copyWith({.stock = std::nullopt})   // stock cleared, everything else kept
//     product.copyWith({})                        // an equal copy
#pragma once

#include <concepts>
#include <optional>
#include <utility>

namespace kelmor {

template <class T> class FieldChange {
public:
    FieldChange() = default;

    template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, FieldChange> && std::convertible_to<U, T>)
        FieldChange(U&& value)
        : value_(std::in_place, std::forward<U>(value)) {}

    bool given() const { return value_.has_value(); }

    void applyTo(T& field) const {
        if (value_) field = *value_;
    }

private:
    std::optional<T> value_;
};

}  // namespace kelmor
