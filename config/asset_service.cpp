/*
 * Turns a request path into an embedded file's bytes and MIME type. serve_asset() normalises the
 * path, tries a chain of table lookups, decompresses the entry found and passes the plain bytes to
 * mime_for(). Compressed bytes would hide the signatures that mime_for() looks for, so
 * decompression has to come first.
 */
#include "config/asset_service.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace halvi::config {

namespace {

// Cuts off the directories first, so a dot in a directory name is not taken for an extension:
// "a.b/c" gives an empty view.
std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `size` is the length recorded in the table. It sets the output buffer, and the decoder must
// produce exactly that many bytes; a shorter result is an error just as a failed decode is.
Result<std::string> decompress(std::span<const unsigned char> data, size_t size) {
  std::string out(size, '\0');
  size_t out_size = size;
  if (size == 0) return out;
  if (BrotliDecoderDecompress(data.size(), data.data(), &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != size)
    return fail("Failed to decompress embedded asset: corrupt data");
  return out;
}

}  // namespace

// The order decides: SVG goes by extension before the signatures, and these come before the
// extension table. A PNG stored as "image.dat" is therefore image/png, while "icon.png" holding
// plain text falls through to the table and still gets image/png.
std::string mime_for(std::string_view path, std::string_view c) {
  std::string ext = ascii_lower(extension(path));
  if (ext == "svg") return "image/svg+xml";
  if (starts(c, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(c, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(c, "GIF87a") || starts(c, "GIF89a")) return "image/gif";
  if (c.size() >= 12 && starts(c, "RIFF") && c.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed because the signature begins with a zero byte. Read as a C
  // string it would be an empty prefix, which matches all content.
  if (starts(c, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (starts(c, "wOF2")) return "font/woff2";
  if (starts(c, "wOFF")) return "font/woff";
  if (starts(c, "OTTO")) return "font/otf";
  if (starts(c, std::string_view("\0\1\0\0", 4))) return "font/ttf";
  if (starts(c, "%PDF-")) return "application/pdf";
  if (starts(c, std::string_view("\0asm", 4))) return "application/wasm";
  static const std::array<std::pair<const char*, const char*>, 22> by_ext = {{
      {"html", "text/html"},       {"htm", "text/html"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"},
      {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},
      {"ttf", "font/ttf"},         {"aac", "audio/aac"},
      {"mp3", "audio/mpeg"},       {"wasm", "application/wasm"},
      {"txt", "text/plain"},       {"wav", "audio/wav"},
  }};
  for (auto& [e, m] : by_ext)
    if (ext == e) return m;
  if (path == "_headers" || path.ends_with("/_headers")) return "text/plain";
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Drops one trailing slash before decoding, so "/docs/" and "/docs" both look up "docs". A lone
  // "/" becomes empty and "//" becomes "/"; both mean index.html below.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty() || path == "/")
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const AssetEntry* e = table.find(path);
  if (!e) e = table.find(path + ".html");
  if (!e) e = table.find(path + "/index.html");
  // The last resort answers client-side routes, but also a missing file: "/assets/missing.js" gets
  // index.html as a success, not an error.
  if (!e) e = table.find("index.html");
  if (!e) return fail("Asset not found: " + path);
  std::string body = TRY(decompress(table.compressed(*e), e->size));
  // Uses the path of the entry that answered, not the requested one, so a fallback to index.html
  // is typed as HTML.
  std::string mime = mime_for(e->path, body);
  return ServedAsset{e->path, std::move(mime), std::move(body)};
}

}  // namespace halvi::config
