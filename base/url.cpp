/*
 * Parses URLs with libcurl and reduces them to the parts that decide where they point. parse_url
 * cleans the text, lets libcurl split it and drops a port that the scheme implies; origin_of
 * builds on that result and falls back to the bare scheme. Handles and strings from libcurl are
 * held by owners that release them on every return.
 */
#include "base/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "base/utf8.hpp"

namespace halvi {

namespace {

struct UrlHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};
using OwnedText = std::unique_ptr<char, TextFree>;

// The text is owned before the code is checked, so both returns free it; the caller gets a copy.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  CURLUcode code = curl_url_get(u, which, &raw, 0);
  OwnedText text(raw);
  if (code != CURLUE_OK || !text) return std::nullopt;
  return std::string(text.get());
}

// The casts matter where char is signed: a UTF-8 byte such as 0xC3 would be negative and be
// trimmed as if it were a control. Spaces inside the text stay.
std::string browser_form(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Any scheme, and no guessing of one for text without it.
constexpr unsigned PARSE_FLAGS = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> port_or_default(const Url& url) {
  if (url.port) return url.port;
  return default_port(url.scheme);
}

std::optional<Url> parse_url(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, browser_form(text).c_str(), PARSE_FLAGS) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(*scheme);
  url.host = ascii_lower(part(u.get(), CURLUPART_HOST).value_or(""));
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    // libcurl has checked it: digits, at most 65535.
    auto value = static_cast<std::uint16_t>(std::stoul(*port));
    if (default_port(url.scheme) != value) url.port = value;
  }
  return url;
}

std::string origin_of(std::string_view text) {
  // Only the authority decides: whatever the path, query or fragment holds
  // (a space the parser refuses, a backslash a browser reads as a slash)
  // must not change the answer.
  if (auto start = text.find("://"); start != std::string_view::npos) {
    auto end = text.find_first_of("/?#\\", start + 3);
    if (end != std::string_view::npos) text = text.substr(0, end);
  }
  if (auto url = parse_url(text)) {
    std::string origin = url->scheme + "://" + url->host;
    if (url->port) origin += ":" + std::to_string(*url->port);
    return origin;
  }
  // Without an authority ("about:blank", "data:..."), the scheme alone.
  auto colon = text.find(':');
  // Text with "//" after its first colon claimed an authority that did not parse, so it gets no
  // origin rather than its scheme.
  if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 1).starts_with("//")) return {};
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return ascii_lower(text.substr(0, colon)) + ":";
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view location) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return part(u.get(), CURLUPART_URL);
}

}  // namespace halvi
