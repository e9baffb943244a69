#include "host/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <vector>

// The library's own escaping, so our anchors escape exactly like its output.
#include <cmark-gfm/houdini.h>
#undef likely
#undef unlikely

namespace halvi {

bool is_dangerous_url(std::string_view url) {
  std::string s;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Browsers drop these around and inside a scheme; so do we before testing.
    if (u <= 0x20 || u == 0x7f) continue;
    s += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
    if (s.size() >= 16) break;  // longer than every prefix tested below
  }
  if (s.starts_with("javascript:") || s.starts_with("vbscript:") || s.starts_with("file:")) return true;
  if (!s.starts_with("data:")) return false;
  for (const char* image : {"data:image/png", "data:image/gif", "data:image/jpeg", "data:image/webp"})
    if (s.starts_with(image)) return false;
  return true;
}

namespace {

struct Buffer {
  cmark_strbuf buf;
  Buffer() { cmark_strbuf_init(cmark_get_default_mem_allocator(), &buf, 0); }
  ~Buffer() { cmark_strbuf_free(&buf); }
  std::string take() const {
    return std::string(reinterpret_cast<const char*>(buf.ptr), static_cast<size_t>(buf.size));
  }
};

std::string escape_href(std::string_view url) {
  Buffer b;
  houdini_escape_href(&b.buf, reinterpret_cast<const uint8_t*>(url.data()), static_cast<bufsize_t>(url.size()));
  return b.take();
}

std::string escape_html(std::string_view text) {
  Buffer b;
  houdini_escape_html0(&b.buf, reinterpret_cast<const uint8_t*>(text.data()), static_cast<bufsize_t>(text.size()), 0);
  return b.take();
}

const char* str(const char* s) { return s ? s : ""; }

// The link hook: the opening tag of the page's external-link anchor.
std::string external_link_open(cmark_node* link) {
  std::string url = str(cmark_node_get_url(link));
  std::string title = str(cmark_node_get_title(link));
  std::string out = "<a href=\"";
  if (!is_dangerous_url(url)) out += escape_href(url);
  out += "\"";
  if (!title.empty()) out += " title=\"" + escape_html(title) + "\"";
  out += " class=\"external-link\" target=\"_blank\" rel=\"noopener noreferrer\">";
  return out;
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

std::string parse_markdown(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // The library swaps process-wide character tables in and out while the
  // extensions parse and render, so two parses at once corrupt each other.
  static std::mutex library;
  std::lock_guard lock(library);

  // Safe mode is the library's default: raw HTML omitted, dangerous
  // addresses blanked in its own output.
  const int options = CMARK_OPT_DEFAULT;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  for (const char* name : {"strikethrough", "table", "autolink", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));

  std::vector<cmark_node*> links, images;
  cmark_iter* iter = cmark_iter_new(doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    if (cmark_node_get_type(node) == CMARK_NODE_LINK) links.push_back(node);
    if (cmark_node_get_type(node) == CMARK_NODE_IMAGE) images.push_back(node);
  }
  cmark_iter_free(iter);

  // The library's own test misses addresses with whitespace or controls in
  // the scheme; blank those before it renders images.
  for (cmark_node* image : images)
    if (is_dangerous_url(str(cmark_node_get_url(image)))) cmark_node_set_url(image, "");

  // Each link becomes a custom inline node carrying our tags, with the
  // link's children moved inside, so they render as usual.
  for (cmark_node* link : links) {
    cmark_node* anchor = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
    cmark_node_set_on_enter(anchor, external_link_open(link).c_str());
    cmark_node_set_on_exit(anchor, "</a>");
    while (cmark_node* child = cmark_node_first_child(link)) {
      cmark_node_unlink(child);
      cmark_node_append_child(anchor, child);
    }
    cmark_node_replace(link, anchor);
    cmark_node_free(link);
  }

  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(html ? html : "");
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace halvi
