/*
 * Builds the queue screen's page as one string. The options choose the heading, the colour theme
 * and a small JSON block; the inline script reads that block, polls the queue answer every two
 * seconds and repaints both columns. After each repaint, and on a resize, the script searches for
 * the largest ticket size at which a column still fits. Text for markup goes through escapeHtml
 * and the JSON block through scriptJson, since the two places need different escaping.
 */
#include "server/rest/display_page.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

// A queue not named here, "all" included, gets the general heading. The script puts a type label
// on single tickets only for "all", where the heading cannot tell the types apart.
std::string labelOf(const std::string& queue) {
    if (queue == "takeaway") return "Olib ketish";
    if (queue == "dineIn") return "Zal";
    if (queue == "delivery") return "Yetkazib berish";
    return "Buyurtmalar";
}

// JSON for a script block: "<" written as its escape, so no value can close the script.
std::string scriptJson(const nlohmann::json& value) {
    // dump() throws on a string that is not valid UTF-8, so such a queue name yields an exception
    // and no page.
    const std::string text = value.dump();
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '<') {
            // In JSON "<" can occur only inside a string, where this escape is valid, and
            // JSON.parse turns it back into "<": the script sees the original value.
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

// Ticket sizes hang on one number, --s, which the script sets per column: at 24 the number is 24vh
// high and its label 4.8vh. The list wraps tickets into further columns and hides what overflows;
// the script compares its scroll size with its client size to see whether they fit, so the fixed
// height, the wrapping and the hidden overflow belong together.
constexpr const char* kStyle = R"CSS(
:root{--amber:#f5a623;--green:#2ecc71;--red:#e74c3c}
body.dark{--bg:#111418;--fg:#f2f4f7;--chip:#1d232b;--line:#2a313b;--muted:#6b7480}
body.light{--bg:#f4f5f7;--fg:#14181d;--chip:#ffffff;--line:#d5d9df;--muted:#9aa1ab}
html,body{margin:0;height:100%;overflow:hidden}
body{display:flex;flex-direction:column;background:var(--bg);color:var(--fg);
 font-family:system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;
 user-select:none;-webkit-user-select:none;cursor:default}
header{display:flex;align-items:center;justify-content:space-between;padding:1.2vh 2vw;
 border-bottom:1px solid var(--line)}
h1{margin:0;font-size:4.2vh;font-weight:700}
.side{display:flex;align-items:center;gap:1.6vw}
#dot{width:1.8vh;height:1.8vh;border-radius:50%;background:var(--green)}
#dot.stale{background:var(--red)}
#clock{font-size:3.8vh;font-weight:600;font-variant-numeric:tabular-nums}
#fs{font:inherit;font-size:1.9vh;padding:.6vh 1.2vw;border-radius:.8vh;border:1px solid var(--line);
 background:var(--chip);color:var(--fg);cursor:pointer}
main{flex:1;display:flex;min-height:0}
section{flex:1 1 0;min-width:0;display:flex;flex-direction:column;padding:1.6vh 1.6vw}
section+section{border-left:1px solid var(--line)}
#preparing{--accent:var(--amber)}
#ready{--accent:var(--green)}
h2{margin:0 0 1.4vh;padding-bottom:.8vh;font-size:3.6vh;letter-spacing:.08em;text-transform:uppercase;
 color:var(--accent);border-bottom:.5vh solid var(--accent)}
.list{--s:24;flex:1;min-height:0;overflow:hidden;display:flex;flex-direction:column;flex-wrap:wrap;
 align-content:flex-start;align-items:flex-start;gap:calc(var(--s) * .22vh)}
.chip{display:flex;flex-direction:column;align-items:center;justify-content:center;
 padding:calc(var(--s) * .1vh) calc(var(--s) * .3vh);border-radius:calc(var(--s) * .14vh);
 background:var(--chip);border:1px solid var(--line)}
.num{font-size:calc(var(--s) * 1vh);line-height:1.05;font-weight:800;white-space:nowrap}
.chip.ready .num{color:var(--green)}
.lbl{font-size:calc(var(--s) * .2vh);letter-spacing:.08em;color:var(--muted);white-space:nowrap}
.empty{font-size:6vh;color:var(--muted)}
.fresh{animation:pulse 1s ease-in-out 3}
@keyframes pulse{0%,100%{transform:scale(1)}50%{transform:scale(1.14)}}
)CSS";

// Tickets reach the page only through textContent: an order number is never markup.
constexpr const char* kScript = R"JS(
(function () {
  "use strict";
  var cfg = JSON.parse(document.getElementById("cfg").textContent);
  var LABELS = {dineIn: "ZAL", takeaway: "OLIB KETISH", delivery: "YETKAZIB BERISH"};
  var showLabels = cfg.queue === "all";
  var lastOk = 0;
  var previousReady = [];
  var columns = [document.getElementById("preparing-list"), document.getElementById("ready-list")];

  function keyOf(t) { return String(t.type) + "\u0000" + String(t.ticket); }

  function chip(t, ready, fresh) {
    var c = document.createElement("div");
    c.className = "chip" + (ready ? " ready" : "") + (fresh ? " fresh" : "");
    var n = document.createElement("span");
    n.className = "num";
    n.textContent = String(t.ticket);
    c.appendChild(n);
    if (showLabels && Object.prototype.hasOwnProperty.call(LABELS, t.type)) {
      var l = document.createElement("span");
      l.className = "lbl";
      l.textContent = LABELS[t.type];
      c.appendChild(l);
    }
    return c;
  }

  function paint(column, list, ready, fresh) {
    while (column.firstChild) column.removeChild(column.firstChild);
    if (!list.length) {
      var e = document.createElement("div");
      e.className = "empty";
      e.textContent = "\u2014";
      column.appendChild(e);
      return;
    }
    list.forEach(function (t) { column.appendChild(chip(t, ready, ready && fresh[keyOf(t)])); });
  }

  function fitsAt(column, size) {
    column.style.setProperty("--s", String(size));
    return column.scrollWidth <= column.clientWidth + 1 &&
           column.scrollHeight <= column.clientHeight + 1;
  }

  function fit(column) {
    if (!column.querySelector(".chip")) return;
    var low = cfg.min, high = cfg.max;
    for (var i = 0; i < 9; i++) {
      var mid = (low + high) / 2;
      if (fitsAt(column, mid)) low = mid; else high = mid;
    }
    column.style.setProperty("--s", String(low));
  }

  function fitAll() { columns.forEach(fit); }

  function show(data) {
    var preparing = Array.isArray(data.preparing) ? data.preparing : [];
    var ready = Array.isArray(data.ready) ? data.ready : [];
    var seen = {};
    previousReady.forEach(function (t) { seen[keyOf(t)] = true; });
    var fresh = {};
    ready.forEach(function (t) { if (!seen[keyOf(t)]) fresh[keyOf(t)] = true; });
    previousReady = ready;
    paint(columns[0], preparing, false, {});
    paint(columns[1], ready, true, fresh);
    fitAll();
  }

  function poll() {
    fetch("/api/v1/display/queue?queue=" + encodeURIComponent(cfg.queue), {cache: "no-store"})
      .then(function (r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); })
      .then(function (data) { lastOk = Date.now(); show(data); })
      .catch(function () {});
  }

  function two(n) { return (n < 10 ? "0" : "") + n; }
  function tick() {
    var now = new Date();
    document.getElementById("clock").textContent = two(now.getHours()) + ":" + two(now.getMinutes());
    document.getElementById("dot").className = Date.now() - lastOk > 12000 ? "stale" : "";
  }

  document.getElementById("fs").addEventListener("click", function () {
    if (document.fullscreenElement) {
      if (document.exitFullscreen) document.exitFullscreen();
    } else if (document.documentElement.requestFullscreen) {
      document.documentElement.requestFullscreen();
    }
  });
  window.addEventListener("resize", fitAll);
  tick();
  poll();
  setInterval(poll, 2000);
  setInterval(tick, 1000);
})();
)JS";

}  // namespace

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "<b>" becomes "&lt;b&gt;". Text must pass through once only, as a second call would turn "&lt;"
// into "&amp;lt;". Bytes of multi-byte UTF-8 characters are copied unchanged, for the escaped
// characters are all ASCII.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string renderDisplayPage(const DisplayPageOptions& options) {
    const std::string label = escapeHtml(labelOf(options.queue));
    // The pairs make a JSON object, whose keys the script reads as cfg.queue, cfg.min and cfg.max.
    // The queue goes back to the server as the query parameter of each poll.
    const nlohmann::json cfg{
        {"queue", options.queue}, {"min", options.minSize}, {"max", options.maxSize}};
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"uz\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The screen talks to this server only: nothing else may be loaded or contacted.
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'\">\n";
    page += "<title>" + label + " — navbat</title>\n<style>" + kStyle + "</style>\n</head>\n";
    // The class selects one of the two colour sets in the style sheet; without it the colour
    // variables would be undefined.
    page += std::string("<body class=\"") + (options.light ? "light" : "dark") + "\">\n";
    // The script finds the dot, the clock and the button by these ids. The dot turns red when no
    // poll has succeeded for more than 12 seconds, while the last tickets stay on the screen.
    page += "<header><h1>" + label +
            "</h1><div class=\"side\">"
            "<span id=\"dot\" title=\"aloqa\"></span><span id=\"clock\">--:--</span>"
            "<button id=\"fs\" type=\"button\">Fullscreen</button></div></header>\n";
    // The list ids are the columns the script repaints. The dash stands until the first answer
    // arrives and is the same mark the script draws for an empty list.
    page += "<main><section id=\"preparing\"><h2>Tayyorlanmoqda</h2>"
            "<div class=\"list\" id=\"preparing-list\"><div class=\"empty\">—</div></div></section>"
            "<section id=\"ready\"><h2>Tayyor</h2>"
            "<div class=\"list\" id=\"ready-list\"><div class=\"empty\">—</div></div></section>"
            "</main>\n";
    // Must stand before the script, which reads it as soon as it runs. The JSON type keeps the
    // browser from executing it, and entities are not decoded inside a script element, so
    // escapeHtml would corrupt the values here.
    page += "<script type=\"application/json\" id=\"cfg\">" + scriptJson(cfg) + "</script>\n";
    // Placed last so that the elements it looks up exist. Its size search halves the range nine
    // times: from 2.4 to 24 it tries 13.2 first, then 18.6 if that fits, and ends within about
    // 0.04 of the limit. When not even the minimum fits, the minimum is used and the rest is
    // clipped.
    page += std::string("<script>") + kScript + "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace kelmor
