// The page a person sees who opens the server's address in a browser, and the server's icon
// (the same mark: a green gradient square with a white monogram).
#pragma once

#include <string>

namespace kelmor {

// A self-contained HTML document (no scripts, no outside resources but the favicon); constant.
const std::string& renderLandingPage();

// The favicon SVG document; constant.
const std::string& faviconSvg();

}  // namespace kelmor
