#pragma once
// The schemes the pages load from: the app's own (the embedded web build
// unless a handler of its own is given), each plugin's, and the IPC scheme
// of the page's calls to the host.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/app_context.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/page_messages.hpp"
#include "gtk/windows.hpp"
#include "platform/app.hpp"

namespace halvi::gtk {

struct SchemeResponse {
  int status = 200;
  std::string mime = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request of a registered scheme; `respond` may be called later
// from any thread (it hops to the main thread).
using SchemeHandler = std::function<void(const std::string& uri, std::function<void(SchemeResponse)> respond)>;

class PageSchemes {
 public:
  PageSchemes(const config::AppContext& context, App& app, IpcBridge& bridge, PageMessages& messages,
              const Windows& windows)
      : context_(context), app_(app), bridge_(bridge), messages_(messages), windows_(windows) {}

  void add(std::string scheme, SchemeHandler handler);
  // Registers every scheme on the web context, once, before its first view.
  void register_on(WebKitWebContext* ctx);

 private:
  struct Slot;
  void register_page_schemes(WebKitWebContext* ctx);
  void register_ipc_scheme(WebKitWebContext* ctx);
  void serve_app_asset(const std::string& uri, const std::function<void(SchemeResponse)>& respond);
  static void on_page_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_ipc_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  const config::AppContext& context_;
  App& app_;
  IpcBridge& bridge_;
  PageMessages& messages_;
  const Windows& windows_;
  MainPoster poster_;
  std::map<std::string, SchemeHandler> handlers_;
};

}  // namespace halvi::gtk
