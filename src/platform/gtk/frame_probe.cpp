/*
 * Supplies the top frame's document-start probe and the question asked of it before a navigation
 * is decided. The probe keeps the last 16 fragment-free addresses that capturing click and submit
 * listeners saw the top document lead to itself. It also publishes a function that matches a
 * navigation against those addresses from the last ten seconds.
 */
#include "platform/gtk/frame_probe.h"

#include "platform/types.h"

namespace platform {

namespace {

constexpr std::string_view probe_script = R"JS((() => {
  "use strict";
  if (window.top !== window) return;
  // Addresses without their fragment, and when they were asked for.
  const recent = [];
  const bare = (url) => String(url).split("#")[0];
  const remember = (url) => {
    recent.push({ url: bare(url), at: Date.now() });
    if (recent.length > 16) recent.shift();
  };
  const leadsHere = (target) => {
    const name = String(target || "").toLowerCase();
    return name === "" || name === "_self" || name === "_top" || name === "_parent";
  };
  addEventListener("click", (event) => {
    const start = event.target;
    const link = start instanceof Element ? start.closest("a[href], area[href]") : null;
    if (link && leadsHere(link.target))
      remember(link.href);
  }, true);
  addEventListener("submit", (event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement))
      return;
    const submitter = event.submitter;
    const action = submitter && submitter.hasAttribute("formaction") ? submitter.formAction : form.action;
    const target = submitter && submitter.hasAttribute("formtarget") ? submitter.formTarget : form.target;
    if (leadsHere(target))
      remember(action);
  }, true);
  globalThis.__parvelTopNavigation = (url) => {
    const now = Date.now();
    const asked = bare(url);
    return recent.some((entry) => now - entry.at < 10000
      && (asked === entry.url || asked.startsWith(entry.url.split("?")[0] + "?")));
  };
})();
)JS";

}

std::string frame_probe_script()
{
    return std::string(probe_script);
}

std::string frame_probe_question(std::string_view url)
{
    // ASCII-only JSON with invalid UTF-8 replaced, so any URL becomes a string literal the script
    // can hold.
    auto literal = Json(std::string(url)).dump(-1, ' ', true, Json::error_handler_t::replace);
    // Without the probe the answer is false, unless the page has no sub-frames.
    return "(() => window.length === 0 || (typeof globalThis.__parvelTopNavigation === \"function\" && "
           "globalThis.__parvelTopNavigation("
        + literal + ")))()";
}

}
