/*
 * Gives the page a script that stands in for a missing title bar. Without window.__HALVI_IPC__ it
 * does nothing. Once the DOM is loaded it asks the window plugin is_decorated, and adds the
 * buttons only if the answer is false and no bar exists yet. Each button invokes the window
 * command it is named after. A separate mousedown listener handles drag regions: a single left
 * press starts a drag, the second press of a double click toggles maximize.
 */
#include "plugins/decorations_plugin.hpp"

namespace halvi::plugins {

namespace {
// The controls go into the page's marker element [data-halvi-decorations]
// when it has one, else into a bar of their own at the top right.
constexpr const char* SCRIPT = R"JS((function () {
  var ipc = window.__HALVI_IPC__;
  if (!ipc) return;
  function win(cmd) {
    return ipc.invoke("plugin:window|" + cmd, {}).catch(function (e) { console.error(e); });
  }
  function button(label, cmd, glyph) {
    var b = document.createElement("button");
    b.type = "button";
    b.setAttribute("aria-label", label);
    b.setAttribute("data-halvi-control", cmd);
    b.textContent = glyph;
    b.style.cssText = "width:40px;height:28px;border:0;background:transparent;color:inherit;font:inherit;cursor:default";
    b.addEventListener("click", function (e) { e.stopPropagation(); win(cmd); });
    return b;
  }
  function mount() {
    ipc.invoke("plugin:window|is_decorated", {}).then(function (decorated) {
      if (decorated || document.querySelector("[data-halvi-titlebar-controls]")) return;
      var host = document.querySelector("[data-halvi-decorations]");
      var bar = document.createElement("div");
      bar.setAttribute("data-halvi-titlebar-controls", "");
      bar.style.cssText = "display:flex;position:fixed;top:0;right:0;z-index:2147483647";
      bar.appendChild(button("Minimize", "minimize", "\u2013"));
      bar.appendChild(button("Maximize", "toggle_maximize", "\u25a1"));
      bar.appendChild(button("Close", "close", "\u2715"));
      if (host) {
        host.hidden = false;
        host.appendChild(bar);
      } else {
        document.body.appendChild(bar);
      }
    }, function () {});
  }
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target.closest || !e.target.closest("[data-halvi-drag-region]")) return;
    if (e.detail === 2) win("toggle_maximize");
    else win("start_dragging");
  });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", mount);
  else mount();
})();)JS";
}  // namespace

// The text holds nothing specific to one window, since the decision is made in the page. A failed
// is_decorated query adds no buttons, while a failed button command is logged to the console.
std::optional<std::string> DecorationsPlugin::initialization_script() const { return std::string(SCRIPT); }

}  // namespace halvi::plugins
