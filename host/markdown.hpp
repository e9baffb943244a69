#pragma once
// Markdown to an HTML fragment for the page: CommonMark with strikethrough,
// tables, autolinks and task lists, raw HTML omitted, and every link written
// as the page's own external-link anchor.
#include <string>
#include <string_view>

namespace halvi {

std::string parse_markdown(std::string_view markdown);

// The safe-mode address test, also applied to addresses the link hook
// writes: javascript:, vbscript:, file: and data: other than PNG, GIF, JPEG
// or WebP images, ignoring case and any whitespace or control characters.
bool is_dangerous_url(std::string_view url);

}  // namespace halvi
