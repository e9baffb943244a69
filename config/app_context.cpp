/*
 * Assembles the start-up settings from compiled-in constants. make_app_context() fills one
 * AppContext with identity strings, the main window, plugin settings as JSON, and pointers to the
 * icon, the assets and the capability table. deep_link_schemes() reads the link schemes back out
 * of that JSON.
 */
#include "config/app_context.hpp"

namespace halvi::config {

namespace {

// The same drawing as the icon theme's files and the web interface's icons.
constexpr unsigned char ICON[] = {
#include "config/default_icon.inc"
};
static_assert(sizeof ICON == DEFAULT_ICON_SIZE * DEFAULT_ICON_SIZE * 4, "the window icon is 32 x 32 RGBA");

// The update settings are kept for completeness; no updater is built in.
constexpr const char* UPDATE_ENDPOINT = "https://updates.halvi.dev/desktop/cdn/latest.json";
constexpr const char* UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgSEFMVklERVYKUldRSGFsdmlEZXZLZXlPbmx5Rm9yVXBkYXRlU2V0dGluZ3M"
    "0NTY3ODlBQkNERUY=";

}  // namespace

// Gives an empty list when there is no "deep-link" entry or its schemes are not an array, and
// skips entries that are not strings. For the context built below the result is {"halvi"}.
std::vector<std::string> AppContext::deep_link_schemes() const {
  std::vector<std::string> out;
  if (auto it = plugins.find("deep-link"); it != plugins.end()) {
    const Json& schemes = (*it)["desktop"]["schemes"];
    if (schemes.is_array())
      for (auto& s : schemes)
        if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

Result<AppContext> make_app_context() {
  AppContext c;
  c.product_name = PRODUCT_NAME;
  c.version = VERSION;
  c.identifier = IDENTIFIER;
  c.app_scheme = APP_SCHEME;
  c.dev_url = DEV_URL;
#ifdef HALVI_DEV_SERVER
  c.dev_mode = true;
#endif
  // The last field is `create`: false leaves the creation of "main" to the host.
  c.windows.push_back({"main", "index.html", 800, 600, false});
  c.plugins["deep-link"] = {{"desktop", {{"schemes", Json::array({"halvi"})}}}};
  c.plugins["updater"] = {{"endpoints", Json::array({UPDATE_ENDPOINT})}, {"pubkey", UPDATE_PUBKEY}};
  c.package = {PRODUCT_NAME, VERSION, "Halvi developers", "A desktop home for a local AI coding agent", PACKAGE_NAME};
  c.assets = &embedded_assets();
  // Only the pointer is stored. ICON has static storage, so copies of the context can share it.
  c.default_icon_rgba = ICON;
  c.capabilities = &CapabilityTable::compiled_in();
  return c;
}

}  // namespace halvi::config
