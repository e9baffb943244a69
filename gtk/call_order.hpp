#pragma once
// The page's calls reach the host by three ways (script message, request
// body, pieces) that overtake one another: a large store set posted as a
// body could land after a later small set of the same key. The page stamps
// each call with its document's id and its place in that document's order;
// the host runs call n of a page only after call n-1 ran or was dropped.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace halvi::gtk {

class CallOrder {
 public:
  using Run = std::function<void()>;

  // Runs `run` now, or once every earlier call of `page` ran or was skipped.
  // A call of a page the window no longer shows runs at once: its
  // predecessors may never come. False, with nothing run, for a place that
  // was already taken. Main thread only, as `run` is.
  bool admit(const std::string& window, const std::string& page, std::uint64_t seq, Run run);
  // A call the host dropped before it could run (perhaps its page's first):
  // later ones no longer wait for it.
  void skip(const std::string& window, const std::string& page, std::uint64_t seq);
  // Calls of the window's current page still waiting for an earlier one.
  std::size_t waiting(const std::string& window) const;

 private:
  struct Page {
    std::string id;
    std::uint64_t next = 1;
    std::map<std::uint64_t, Run> waiting;
    std::set<std::uint64_t> skipped;
  };
  struct Window {
    Page current;
    // Pages the window showed before, newest last: their late calls must not
    // be taken for a new page's.
    std::deque<std::string> retired;
  };
  // The window's current page once `page` is in it; null for a page it
  // showed before.
  Page* enter(const std::string& window, const std::string& page);
  void drain(const std::string& window, const std::string& page);

  std::map<std::string, Window> windows_;
};

}  // namespace halvi::gtk
