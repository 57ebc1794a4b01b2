// The header fields of an HTTP request or answer, in arrival order. Names are compared without
// regard to letter case, as HTTP wants; the spelling given first is kept for writing.
#pragma once

#include "core/utils/text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor {

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);

class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    // The first field of that name, or none.
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value) {
        fields_.emplace_back(std::move(name), std::move(value));
    }
    void remove(std::string_view name);
    void reserve(std::size_t fields) { fields_.reserve(fields); }

    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};

}  // namespace kelmor
