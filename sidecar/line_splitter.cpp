#include "sidecar/line_splitter.hpp"

#include "base/utf8.hpp"

namespace halvi::sidecar {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  // What was pending before holds no line feed: search only the new bytes.
  size_t from = pending_.size();
  pending_.append(bytes);
  size_t start = 0;
  while (true) {
    auto nl = pending_.find('\n', from);
    if (nl == std::string::npos) break;
    size_t end = nl;
    if (end > start && pending_[end - 1] == '\r') --end;
    lines.push_back(utf8_lossy(std::string_view(pending_).substr(start, end - start)));
    start = from = nl + 1;
  }
  pending_.erase(0, start);
  // An over-long line goes out in pieces, cut between characters.
  while (pending_.size() > max_line_) {
    size_t cut = utf8_boundary(pending_, max_line_);
    lines.push_back(utf8_lossy(std::string_view(pending_).substr(0, cut)));
    pending_.erase(0, cut);
  }
  return lines;
}

std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> lines;
  if (!pending_.empty()) lines.push_back(utf8_lossy(pending_));
  pending_.clear();
  return lines;
}

}  // namespace halvi::sidecar
