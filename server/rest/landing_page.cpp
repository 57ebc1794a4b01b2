/*
 * Builds two constant documents, the HTML start page and the SVG icon, as strings. Each is put
 * together on the first call of its accessor and kept in a function-local static, so later calls
 * hand out a reference to the same string. The mark is drawn by one helper for both: the page
 * embeds it inline between two fixed pieces of HTML, the icon is the mark alone. No request data
 * enters either document, so nothing here needs escaping.
 */
#include "server/rest/landing_page.h"

namespace kelmor {

namespace {

// The monogram, drawn in a 64 × 64 box; shared by the favicon and the page's inline mark.
constexpr const char* kMonogramPath =
    "M19 14h8.5v14.2L40.2 14H51L36.6 29.6 52 50H41.4L30.7 35.4l-3.2 3.4V50H19z";

// `gradientId` names the gradient and is used again in the fill's url(#…); ids are shared by a
// whole HTML document, so an inline mark needs one nothing else on the page uses. `attributes` is
// pasted directly behind the viewBox's closing quote, so it must be empty or begin with a space,
// as in ` role="img"`. Both go in unescaped: pass literals only.
std::string markSvg(const std::string& gradientId, const std::string& attributes) {
    // There is no width or height, only the viewBox, so the mark scales to its container: on the
    // page, the 112px box of .mark. The xmlns is required when the SVG is served as a document of
    // its own.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\"" + attributes +
           "><defs><linearGradient id=\"" + gradientId +
           "\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"#38a169\"/>"
           "<stop offset=\"1\" stop-color=\"#2f855a\"/></linearGradient></defs>"
           "<rect width=\"64\" height=\"64\" rx=\"16\" fill=\"url(#" +
           gradientId + ")\"/><path fill=\"#fff\" d=\"" + kMonogramPath + "\"/></svg>";
}

// The pieces are raw strings, which end at the first closing parenthesis followed by a double
// quote; CSS or HTML added here must not contain that pair.
std::string buildLandingPage() {
    // Some values depend on each other. The mark's float starts after .6s, when its pop has ended;
    // the second ring is delayed by 1.5s, half of the 3s cycle, so the two rings alternate. 100dvh
    // follows 100vh so that a browser without dvh keeps the vh value. This piece stops inside the
    // .mark div.
    std::string page = R"(<!DOCTYPE html>
<html lang="uz">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="color-scheme" content="dark light">
<title>Kelmor server</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<style>
:root{--green:#38a169;--green-dark:#2f855a;--green-light:#68d391;--bg:#050b08;--text:#eef7f1;--muted:#8aa397}
@media (prefers-color-scheme: light){:root{--bg:#f8fafb;--text:#0b1a12;--muted:#5b6f64}}
*{box-sizing:border-box}
html,body{margin:0;min-height:100%;background:var(--bg);color:var(--text);
font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
body{min-height:100vh;min-height:100dvh;overflow-x:hidden;overflow-y:auto}
.bg{position:fixed;inset:0;overflow:hidden;pointer-events:none;z-index:0}
.blob{position:absolute;border-radius:50%;filter:blur(90px);opacity:.35}
.b1{width:55vmax;height:55vmax;background:var(--green-light);top:-20vmax;left:-15vmax;animation:drift1 24s ease-in-out infinite alternate}
.b2{width:45vmax;height:45vmax;background:var(--green);bottom:-18vmax;right:-12vmax;animation:drift2 30s ease-in-out infinite alternate}
.b3{width:38vmax;height:38vmax;background:var(--green-dark);top:30%;left:40%;animation:drift3 36s ease-in-out infinite alternate}
@keyframes drift1{from{transform:translate(0,0)}to{transform:translate(12vmax,8vmax)}}
@keyframes drift2{from{transform:translate(0,0)}to{transform:translate(-10vmax,-9vmax)}}
@keyframes drift3{from{transform:translate(0,0)}to{transform:translate(-8vmax,10vmax)}}
main{position:relative;z-index:1;min-height:100vh;min-height:100dvh;display:flex;flex-direction:column;
align-items:center;justify-content:center;padding:48px 24px;text-align:center}
.mark{position:relative;width:112px;height:112px;margin-bottom:36px;animation:pop .6s cubic-bezier(.2,1.4,.4,1) both}
.mark svg{position:relative;z-index:1;width:100%;height:100%;display:block;animation:float 4s ease-in-out .6s infinite;
filter:drop-shadow(0 12px 28px rgba(56,161,105,.45))}
.ring{position:absolute;inset:0;border-radius:32px;border:2px solid var(--green-light);opacity:0;animation:ring 3s ease-out infinite}
.ring.r2{animation-delay:1.5s}
@keyframes pop{from{transform:scale(.4);opacity:0}to{transform:scale(1);opacity:1}}
@keyframes float{0%,100%{transform:translateY(0)}50%{transform:translateY(-8px)}}
@keyframes ring{0%{transform:scale(1);opacity:.7}100%{transform:scale(1.9);opacity:0}}
h1{margin:0 0 14px;font-size:clamp(1.6rem,4vw,2.4rem);font-weight:700;letter-spacing:-.01em;animation:rise .7s ease-out .35s both}
.status{display:inline-flex;align-items:center;gap:10px;color:var(--muted);font-size:1.05rem;animation:rise .7s ease-out .5s both}
.dot{width:10px;height:10px;border-radius:50%;background:var(--green);box-shadow:0 0 0 0 rgba(56,161,105,.6);animation:pulse 2s infinite}
@keyframes rise{from{transform:translateY(14px);opacity:0}to{transform:translateY(0);opacity:1}}
@keyframes pulse{0%{box-shadow:0 0 0 0 rgba(56,161,105,.6)}70%{box-shadow:0 0 0 10px rgba(56,161,105,0)}100%{box-shadow:0 0 0 0 rgba(56,161,105,0)}}
@media (prefers-reduced-motion: reduce){*,*::before,*::after{animation:none!important;transition:none!important}
.ring{display:none}}
</style>
</head>
<body>
<div class="bg" aria-hidden="true"><div class="blob b1"></div><div class="blob b2"></div><div class="blob b3"></div></div>
<main>
<div class="mark" aria-hidden="true"><span class="ring"></span><span class="ring r2"></span>)";
    // Goes behind the two rings, inside the .mark div that the next piece closes.
    page += markSvg("kelmor-mark", " role=\"img\"");
    page += R"(</div>
<h1>Kelmor server ishlamoqda</h1>
<div class="status"><span class="dot"></span>Kassa tarmog'i faol</div>
</main>
</body>
</html>
)";
    return page;
}

}  // namespace

const std::string& renderLandingPage() {
    // Initialised once even when several threads make the first call; the reference stays valid
    // until the program's statics are destroyed.
    static const std::string page = buildLandingPage();
    return page;
}

const std::string& faviconSvg() {
    // The short id "g" is enough here, because the icon is a document of its own.
    static const std::string svg = markSvg("g", "") + "\n";
    return svg;
}

}  // namespace kelmor
