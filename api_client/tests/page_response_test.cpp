// The paging envelope over every page shape the cloud has sent: where the items are, where the
// paging values are, their defaults, and the items that are skipped instead of failing a page.
#include "api_client/src/models/page_response.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_values.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

struct Item {
    std::string id;
    static Item fromJson(const OrderedJson& json) {
        const OrderedJson* id = json::find(json, "id");
        if (id == nullptr) json::throwMissing("id");
        return {json::readText(*id, "id")};
    }
};

PageResponse<Item> pageOf(const std::string& envelope) {
    return PageResponse<Item>::fromJson(OrderedJson::parse(envelope), &Item::fromJson);
}

TEST(PageResponse, ReadsEveryEnvelopeShape) {
    struct Case {
        const char* envelope;
        std::vector<std::string> ids;
        std::int64_t totalPages, size, number;
    };
    const Case cases[] = {
        // Spring pages: the four values at the top level.
        {R"({"content":[{"id":"a"},{"id":"b"}],"totalPages":4,"size":2,"number":1})",
         {"a", "b"},
         4,
         2,
         1},
        // One top-level value is enough to take the top-level four, defaults for the others.
        {R"({"content":[{"id":"a"}],"totalElements":9,"pagination":{"page":5,"pages":7}})",
         {"a"},
         1,
         1,
         0},
        {R"({"data":{"items":[{"id":"a"}],"pagination":{"page":2,"pages":5,"limit":100}}})",
         {"a"},
         5,
         100,
         2},
        {R"({"data":{"content":[{"id":"a"}],"pagination":{"totalPages":3,"pageSize":10}}})",
         {"a"},
         3,
         10,
         0},
        {R"({"data":[{"id":"a"},{"id":"b"}],"pagination":{"number":1,"size":2,"pages":2}})",
         {"a", "b"},
         2,
         2,
         1},
        // Without a pagination object: flat "total", "pages", "pageSize", "page".
        {R"({"items":[{"id":"a"}],"pages":6,"pageSize":1,"page":3})", {"a"}, 6, 1, 3},
        // "content" wins over "data" and "items".
        {R"({"content":[{"id":"c"}],"data":[{"id":"d"}],"items":[{"id":"i"}]})", {"c"}, 1, 1, 0},
        {R"({"content":{"id":"x"},"items":[{"id":"i"}]})", {"i"}, 1, 1, 0},
        {R"({"unrelated":true})", {}, 1, 0, 0},
        // Fractions are cut.
        {R"({"content":[],"totalPages":2.9,"size":20.2,"number":0.5})", {}, 2, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.envelope);
        const PageResponse<Item> page = pageOf(c.envelope);
        std::vector<std::string> ids;
        for (const Item& item : page.content)
            ids.push_back(item.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(page.totalPages, c.totalPages);
        EXPECT_EQ(page.size, c.size);
        EXPECT_EQ(page.number, c.number);
        EXPECT_EQ(page.skipped, 0);
    }
}

TEST(PageResponse, APagingValueOfAnotherKindMakesThePageUnreadable) {
    for (const char* envelope :
         {R"({"content":[],"totalPages":"5"})",
          R"({"data":{"items":[],"pagination":{"limit":"100"}}})", R"({"items":[],"page":true})"}) {
        SCOPED_TRACE(envelope);
        EXPECT_THROW(pageOf(envelope), DecodingError);
    }
}

TEST(PageResponse, SkipsAndCountsItemsThatDoNotRead) {
    test::LogCapture log("PageResponse");
    const PageResponse<Item> page =
        pageOf(R"({"content":[{"id":"a"},{"name":"no id"},7,{"id":"b"}]})");
    ASSERT_EQ(page.content.size(), 2u);
    EXPECT_EQ(page.content[1].id, "b");
    EXPECT_EQ(page.skipped, 2);
    EXPECT_EQ(page.size, 4);  // raw items, read and skipped
    EXPECT_EQ(log.messages(LogLevel::Warning),
              (std::vector<std::string>{"PageResponse: skipping item due to parse error: "
                                        "\"id\" is required but missing or null",
                                        "PageResponse: skipping non-map item (7)"}));
}

}  // namespace
}  // namespace kelmor
