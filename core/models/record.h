// The record layer: a record's JSON reader and writer, equality, hash code and text form, all
// driven by one field table per record. Include it from a record's .cpp only (it brings in
// the full nlohmann header).
//
// A record's .cpp declares its table once, in declaration order (order.cpp is a full example):
//
//     template <>
//     struct RecordSchema<OrderItem> {
//         using R = OrderItem;
//         static constexpr std::string_view name = "OrderItem";
//         static constexpr auto fields = std::tuple{
//             record::required("id", &R::id),                // missing or null: DecodingError
//             record::optional("note", &R::note),            // std::optional: null <-> absent
//             record::defaulted("takeaway", &R::takeaway),   // missing or null: the initializer
//         };
//     };
//     KELMOR_RECORD_FUNCTIONS(OrderItem)
//
// The JSON kind of a field follows from its C++ type: std::string (text), std::int64_t
// (integer), double (amount), bool (flag), DateTime, an enumeration declared with KELMOR_ENUM,
// another record (anything with fromJson/toJson/toString/hashCode/==), std::vector of texts or
// records; std::optional<...> of any of these for optional fields. A defaulted field's default
// is its member initializer in the header, and nowhere else.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/date_time.h"
#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "core/utils/json_values.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kelmor {

// Specialised in each record's .cpp: `name` and `fields`.
template <class R> struct RecordSchema;

namespace record {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};

// Required: missing or null is a decoding error. Optional: missing or null reads as absent and
// absent is written as null. Defaulted: missing or null keeps the member's initializer value.
enum class Sort { required, optional, defaulted };

template <Sort S, class R, class M> struct Field {
    std::string_view key;
    M R::*member;
    bool inText = true;  // false: the value never appears in the text form (secrets)
};

template <class R, class M>
constexpr Field<Sort::required, R, M> required(std::string_view key, M R::*member) {
    static_assert(!IsOptional<M>::value, "a std::optional member is declared with optional()");
    return {key, member};
}

template <class R, class M>
constexpr Field<Sort::optional, R, M> optional(std::string_view key, M R::*member) {
    static_assert(IsOptional<M>::value, "optional() needs a std::optional member");
    return {key, member};
}

template <class R, class M>
constexpr Field<Sort::defaulted, R, M> defaulted(std::string_view key, M R::*member) {
    static_assert(!IsOptional<M>::value, "a defaulted field is never absent");
    return {key, member};
}

// Leaves the field out of the text form, key and value: for values that must not reach log
// lines or error texts (PIN data). JSON, equality and hash still cover it.
template <Sort S, class R, class M> constexpr Field<S, R, M> hiddenInText(Field<S, R, M> field) {
    field.inText = false;
    return field;
}

// ---- reading ----

template <class T> T readValue(const OrderedJson& value, std::string_view key);

template <class E> std::vector<E> readList(const OrderedJson& value, std::string_view key) {
    if (!value.is_array()) json::throwWrongType(key, "an array", value);
    std::vector<E> out;
    out.reserve(value.size());
    std::size_t index = 0;
    for (const OrderedJson& element : value) {
        try {
            if constexpr (std::is_same_v<E, std::string>) {
                if (!element.is_string()) {
                    json::throwWrongType(std::string(key) + "[" + std::to_string(index) + "]",
                                         "a string", element);
                }
                out.push_back(element.get<std::string>());
            } else {
                if (!element.is_object()) {
                    json::throwWrongType(std::string(key) + "[" + std::to_string(index) + "]",
                                         "a JSON object", element);
                }
                out.push_back(E::fromJson(element));
            }
        } catch (DecodingError& e) {
            e.prependPath("[" + std::to_string(index) + "]");
            throw;
        }
        ++index;
    }
    return out;
}

template <class T> T readValue(const OrderedJson& value, std::string_view key) {
    if constexpr (std::is_same_v<T, std::string>) {
        return json::readText(value, key);
    } else if constexpr (std::is_same_v<T, bool>) {
        return json::readFlag(value, key);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return json::readInteger(value, key);
    } else if constexpr (std::is_same_v<T, double>) {
        return json::readAmount(value, key);
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return json::readDateTime(value, key);
    } else if constexpr (std::is_enum_v<T>) {
        return json::readEnum<T>(value);
    } else if constexpr (IsVector<T>::value) {
        return readList<typename T::value_type>(value, key);
    } else {
        if (!value.is_object()) json::throwWrongType(key, "a JSON object", value);
        return T::fromJson(value);
    }
}

template <Sort S, class R, class M>
void readField(const OrderedJson& object, R& out, const Field<S, R, M>& field) {
    const OrderedJson* value = json::find(object, field.key);
    try {
        if constexpr (S == Sort::required) {
            if (value == nullptr) {
                if constexpr (std::is_enum_v<M>) {
                    throw DecodingError(enumMissingValueMessage<M>());
                } else {
                    json::throwMissing(field.key);
                }
            }
            out.*field.member = readValue<M>(*value, field.key);
        } else if constexpr (S == Sort::optional) {
            if (value == nullptr) {
                (out.*field.member).reset();
            } else {
                out.*field.member = readValue<typename M::value_type>(*value, field.key);
            }
        } else if (value != nullptr) {
            out.*field.member = readValue<M>(*value, field.key);
        }
    } catch (DecodingError& e) {
        e.prependPath(field.key);
        throw;
    }
}

// Keys are read in declaration order; other keys are ignored. Nothing partial escapes: the
// record is returned only when every field read.
template <class R> R read(const OrderedJson& object) {
    if (!object.is_object()) {
        throw DecodingError(std::string(RecordSchema<R>::name) + " must be a JSON object, got " +
                            std::string(json::typeName(object)));
    }
    R out{};
    std::apply([&](const auto&... field) { (readField(object, out, field), ...); },
               RecordSchema<R>::fields);
    return out;
}

// ---- writing ----

template <class T> OrderedJson writeValue(const T& value, std::string_view key) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::int64_t>) {
        return OrderedJson(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return json::writeAmount(value, key);
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return OrderedJson(value.toIsoString());
    } else if constexpr (std::is_enum_v<T>) {
        return OrderedJson(std::string(enumName(value)));
    } else if constexpr (IsOptional<T>::value) {
        return value ? writeValue(*value, key) : OrderedJson(nullptr);
    } else if constexpr (IsVector<T>::value) {
        OrderedJson out = OrderedJson::array();
        for (const auto& element : value)
            out.push_back(writeValue(element, key));
        return out;
    } else {
        return value.toJson();
    }
}

// Every key in declaration order, absent values as null. Throws EncodingError for an amount
// that is NaN or infinite.
template <class R> OrderedJson write(const R& record) {
    OrderedJson out = OrderedJson::object();
    // The keys are const in the object's vector: growing it copies every value written so far.
    out.get_ref<OrderedJson::object_t&>().reserve(
        std::tuple_size_v<std::decay_t<decltype(RecordSchema<R>::fields)>>);
    std::apply(
        [&](const auto&... field) {
            (out.emplace(std::string(field.key), writeValue(record.*field.member, field.key)), ...);
        },
        RecordSchema<R>::fields);
    return out;
}

// ---- equality and hash ----

// Amounts by numeric value (0.0 equals -0.0, NaN equals NaN); date-times by instant and zone
// kind; lists element by element; absent equals only absent.
template <class T> bool equalValues(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) {
        return a == b || (std::isnan(a) && std::isnan(b));
    } else if constexpr (IsOptional<T>::value) {
        return a.has_value() == b.has_value() && (!a.has_value() || equalValues(*a, *b));
    } else if constexpr (IsVector<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equalValues(a[i], b[i])) return false;
        }
        return true;
    } else {
        return a == b;
    }
}

template <class R> bool equal(const R& a, const R& b) {
    return std::apply(
        [&](const auto&... field) {
            return (equalValues(a.*field.member, b.*field.member) && ...);
        },
        RecordSchema<R>::fields);
}

inline std::size_t mixHash(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Consistent with equalValues: -0.0 hashes as 0.0 and every NaN alike.
template <class T> std::size_t hashValue(const T& value) {
    if constexpr (std::is_same_v<T, double>) {
        if (value == 0.0) return 0;
        if (std::isnan(value)) return 0x7ff8000000000000ULL;
        return std::hash<double>{}(value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, std::int64_t>) {
        return std::hash<T>{}(value);
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return mixHash(std::hash<std::int64_t>{}(value.micros), value.utc ? 1 : 0);
    } else if constexpr (std::is_enum_v<T>) {
        return std::hash<std::underlying_type_t<T>>{}(
            static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (IsOptional<T>::value) {
        return value ? mixHash(1, hashValue(*value)) : 0;
    } else if constexpr (IsVector<T>::value) {
        std::size_t seed = value.size();
        for (const auto& element : value)
            seed = mixHash(seed, hashValue(element));
        return seed;
    } else {
        return value.hashCode();
    }
}

template <class R> std::size_t hash(const R& record) {
    std::size_t seed = std::hash<std::string_view>{}(RecordSchema<R>::name);
    std::apply(
        [&](const auto&... field) {
            ((seed = mixHash(seed, hashValue(record.*field.member))), ...);
        },
        RecordSchema<R>::fields);
    return seed;
}

// ---- text form ----

template <class T> void appendText(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        out += value;
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out += std::to_string(value);
    } else if constexpr (std::is_same_v<T, double>) {
        out += formatAmount(value);
    } else if constexpr (std::is_same_v<T, DateTime>) {
        out += value.toString();
    } else if constexpr (std::is_enum_v<T>) {
        out += enumText(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            appendText(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            appendText(out, value[i]);
        }
        out += ']';
    } else {
        out += value.toString();
    }
}

// "Name(key: value, key: value)"; texts without quotes, absent as null; hidden fields left out.
template <class R> std::string text(const R& record) {
    std::string out(RecordSchema<R>::name);
    out += '(';
    bool first = true;
    const auto appendField = [&](const auto& field) {
        if (!field.inText) return;
        if (!first) out += ", ";
        first = false;
        out += field.key;
        out += ": ";
        appendText(out, record.*field.member);
    };
    std::apply([&](const auto&... field) { (appendField(field), ...); }, RecordSchema<R>::fields);
    out += ')';
    return out;
}

}  // namespace record
}  // namespace kelmor

// Defines the members every record declares (fromJson, toJson, toString, hashCode, ==) from the
// record's RecordSchema. Use inside namespace kelmor, after the schema.
#define KELMOR_RECORD_MEMBER_FUNCTIONS(R)                                                          \
    R R::fromJson(const OrderedJson& json) {                                                       \
        return ::kelmor::record::read<R>(json);                                                    \
    }                                                                                              \
    OrderedJson R::toJson() const {                                                                \
        return ::kelmor::record::write(*this);                                                     \
    }                                                                                              \
    std::string R::toString() const {                                                              \
        return ::kelmor::record::text(*this);                                                      \
    }                                                                                              \
    std::size_t R::hashCode() const {                                                              \
        return ::kelmor::record::hash(*this);                                                      \
    }                                                                                              \
    bool R::operator==(const R& other) const {                                                     \
        return ::kelmor::record::equal(*this, other);                                              \
    }

// The members above and the nlohmann hooks to_json/from_json. Use inside namespace kelmor,
// after the schema.
#define KELMOR_RECORD_FUNCTIONS(R)                                                                 \
    KELMOR_RECORD_MEMBER_FUNCTIONS(R)                                                              \
    void to_json(OrderedJson& json, const R& value) {                                              \
        json = value.toJson();                                                                     \
    }                                                                                              \
    void from_json(const OrderedJson& json, R& value) {                                            \
        value = R::fromJson(json);                                                                 \
    }
