// Byte sequences written as lists of integers, each sent as its low 8 bits.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <initializer_list>

namespace kelmor::esc_detail {

inline void append(QByteArray& out, std::initializer_list<std::int64_t> values) {
    for (const std::int64_t v : values)
        out.append(static_cast<char>(v & 0xFF));
}

inline QByteArray bytes(std::initializer_list<std::int64_t> values) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(values.size()));
    append(out, values);
    return out;
}

}  // namespace kelmor::esc_detail
