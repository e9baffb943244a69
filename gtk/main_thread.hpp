#pragma once
// Work handed to the GTK main loop from any thread.
#include <functional>
#include <memory>

namespace halvi::gtk {

bool on_main_thread();

// FIFO at default priority.
void post_to_main(std::function<void()> fn);

// Posts for an object that may go before its work runs: work posted by an
// owner that has gone is dropped (both live on the main thread only).
class MainPoster {
 public:
  void post(std::function<void()> fn) const;

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvi::gtk
