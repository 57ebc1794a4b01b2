// Checks shared by the record tests: tables of JSON texts that must not read, with the exact
// message and the path of the bad value, and the text a record is written back as.
#pragma once

#include "core/utils/json_fwd.h"
#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor::test {

struct DecodingCase {
    std::string json;
    std::string message;
    std::string path;
};

template <class R> void expectDecodingErrors(const std::vector<DecodingCase>& cases) {
    for (const DecodingCase& c : cases) {
        SCOPED_TRACE(c.json);
        const auto error = decodingErrorOf([&] { R::fromJson(OrderedJson::parse(c.json)); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->what(), c.message);
        EXPECT_EQ(error->path(), c.path);
    }
}

// Reads `text` and gives the JSON text the record is written back as.
template <class R> std::string rewritten(const char* text) {
    return encodeJson(R::fromJson(OrderedJson::parse(text)).toJson());
}

}  // namespace kelmor::test
