#pragma once
// The bodies of the page's native HTTP responses, carried over a loopback
// HTTP port of their own. Read through the IPC scheme, a body passes through
// the UI process, whose main thread is the host's: WebKit takes a scheme
// response 8 KiB per main-loop turn there, so a long stream kept that thread
// busy. Here the bytes go from the carrier's thread through the network
// process to the page, and the host's main thread never sees them.
//
// The answers are the scheme's "body/" answers (200 with the chunk, 204 at
// the end, 502 with the error text). Only a GET whose Origin is one of the
// bridge's local origins and whose Host is the carrier's own address is
// read, so a foreign page, a navigation, an element's load or a rebound name
// reaches no body. The carrier cannot tell the host's windows apart: the
// token, 128 random bits given to one page alone, is the key.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtk/ipc_scheme.hpp"

namespace halvi::gtk {

class BodyCarrier {
 public:
  BodyCarrier(SchemeBodies& bodies, std::vector<std::string> origins);
  ~BodyCarrier();
  BodyCarrier(const BodyCarrier&) = delete;
  BodyCarrier& operator=(const BodyCarrier&) = delete;

  // Where the page reads the body of `token`: the carrier, which starts
  // listening at the first call, or the IPC scheme when it cannot listen.
  // Any thread.
  std::string url_of(const std::string& token);

 private:
  struct Server;
  SchemeBodies& bodies_;
  std::vector<std::string> origins_;
  std::mutex mutex_;
  bool tried_ = false;
  std::unique_ptr<Server> server_;
};

}  // namespace halvi::gtk
