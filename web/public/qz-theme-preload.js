// Runs before any module: puts the theme attributes and colour variables on
// the page so that the first paint already has the user's colours. Stored
// sheets are inserted as style text only, never run.
(function () {
  var LIGHT = {
    "--background-base": "#eef1f5",
    "--background-weak": "#f3f6fa",
    "--background-strong": "#fafbfd",
    "--background-stronger": "#fdfcfb",
    "--surface-raised-stronger-non-alpha": "#fff",
    "--text-base": "#344054",
    "--text-strong": "#20242b",
  };
  var DARK = {
    "--background-base": "#2b2d30",
    "--background-weak": "#25272a",
    "--background-strong": "#1f2023",
    "--background-stronger": "#1f2023",
    "--surface-raised-stronger-non-alpha": "#3a3d41",
    "--text-base": "#bcbec4",
    "--text-strong": "#dfe1e5",
  };
  var THEME = "ostrapod-theme-id";
  var SCHEME = "ostrapod-color-scheme";
  var CSS_LIGHT = "ostrapod-theme-css-light";
  var CSS_DARK = "ostrapod-theme-css-dark";

  // Storage can be missing or refuse access; the page then starts on defaults.
  function read(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function write(key, value) {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch (e) {}
  }
  function declarations(table) {
    var out = "";
    for (var name in table) out += name + ": " + table[name] + "; ";
    return out;
  }

  var theme = read(THEME) || "qz-2";
  if (theme === "qz-1") {
    theme = "qz-2";
    write(THEME, theme);
    write(CSS_LIGHT, null);
    write(CSS_DARK, null);
  }

  var scheme = read(SCHEME);
  if (scheme !== "light" && scheme !== "dark" && scheme !== "system") scheme = "dark";
  var dark =
    scheme === "dark" ||
    (scheme === "system" && typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches);
  var mode = dark ? "dark" : "light";

  var root = document.documentElement;
  root.setAttribute("data-theme", theme);
  root.setAttribute("data-color-scheme", mode);

  var vars = read(dark ? CSS_DARK : CSS_LIGHT) || declarations(dark ? DARK : LIGHT);
  var island = read(CSS_DARK) || declarations(DARK);
  var css =
    ":root { color-scheme: " + mode + "; --text-mix-blend-mode: " + (dark ? "plus-lighter" : "multiply") + "; " + vars + " }\n" +
    '[data-theme-island="dark"] { color-scheme: dark; --text-mix-blend-mode: plus-lighter; ' + island + " }";

  var style = document.getElementById("qz-theme-preload");
  if (!style) {
    style = document.createElement("style");
    style.id = "qz-theme-preload";
    document.head.appendChild(style);
  }
  style.textContent = css;
})();
