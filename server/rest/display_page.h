// The queue screen's page: one self-contained HTML document (styles and script inline) that
// polls the queue answer and lays the tickets out to fill the screen.
#pragma once

#include <string>

namespace kelmor {

struct DisplayPageOptions {
    std::string queue = "all";  // the canonical queue parameter
    bool light = false;
    double minSize = 2.4;  // ticket size bounds, in % of the viewport height
    double maxSize = 24.0;
};

std::string renderDisplayPage(const DisplayPageOptions& options);

// Text made safe for HTML content and quoted attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace kelmor
