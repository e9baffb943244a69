#include "gtk/call_order.hpp"

#include <algorithm>
#include <vector>

namespace halvi::gtk {

namespace {
// A reload keeps a few earlier pages in mind; a call of one older than these
// arriving is not to be expected.
constexpr std::size_t RETIRED_KEPT = 8;
}  // namespace

CallOrder::Page* CallOrder::enter(const std::string& window, const std::string& page) {
  Window& w = windows_[window];
  if (page == w.current.id) return &w.current;
  if (std::ranges::find(w.retired, page) != w.retired.end()) return nullptr;
  // A new document: what its predecessor left waiting runs now, in its
  // order, rather than never (the call it waited for went with the page).
  std::vector<Run> left;
  if (!w.current.id.empty()) {
    w.retired.push_back(w.current.id);
    if (w.retired.size() > RETIRED_KEPT) w.retired.pop_front();
    for (auto& [_, r] : w.current.waiting) left.push_back(std::move(r));
  }
  w.current = Page{};
  w.current.id = page;
  for (auto& r : left) r();
  return &windows_[window].current;
}

bool CallOrder::admit(const std::string& window, const std::string& page, std::uint64_t seq, Run run) {
  Page* p = enter(window, page);
  if (!p) {
    run();
    return true;
  }
  if (seq < p->next || p->waiting.contains(seq) || p->skipped.contains(seq)) return false;
  if (seq > p->next) {
    p->waiting.emplace(seq, std::move(run));
    return true;
  }
  ++p->next;
  run();
  drain(window, page);
  return true;
}

void CallOrder::skip(const std::string& window, const std::string& page, std::uint64_t seq) {
  Page* p = enter(window, page);
  if (!p || seq < p->next || p->waiting.contains(seq)) return;
  p->skipped.insert(seq);
  drain(window, page);
}

// Runs what waited for the calls that have now run. A call run here may
// admit others, so the page is looked up afresh each time.
void CallOrder::drain(const std::string& window, const std::string& page) {
  for (;;) {
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second.current.id != page) return;
    Page& p = it->second.current;
    if (p.skipped.erase(p.next)) {
      ++p.next;
      continue;
    }
    auto next = p.waiting.find(p.next);
    if (next == p.waiting.end()) return;
    Run run = std::move(next->second);
    p.waiting.erase(next);
    ++p.next;
    run();
  }
}

std::size_t CallOrder::waiting(const std::string& window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.current.waiting.size();
}

}  // namespace halvi::gtk
