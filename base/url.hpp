#pragma once
// The one URL parser (libcurl's URL API) and the one origin: every check
// that compares where a URL points goes through here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvi {

struct Url {
  std::string scheme;                 // lowercase, without ":"
  std::string host;                   // lowercase, IPv4 dotted, IPv6 in brackets; empty when the URL has none
  std::optional<std::uint16_t> port;  // written in the URL and not the scheme's default
};

// An absolute URL with an authority (`scheme://host...`), any scheme; nothing
// for text that is not one, such as "about:blank" or user info holding a
// second "@". Surrounding spaces and C0 controls, and tabs and newlines
// inside, are dropped first, as a browser does.
std::optional<Url> parse_url(std::string_view text);
// The default port of a special scheme (http/ws 80, https/wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
// The explicit port, else the scheme's default.
std::optional<std::uint16_t> port_or_default(const Url& url);

// The origin a security check compares, written as a browser's `Origin`
// header writes it: "scheme://host" with the port only when it is not the
// scheme's default, user info left out, letters lowercased ("HTTP://U@A:80/x"
// and "http://a" are both "http://a"). A URL without an authority answers
// its scheme alone ("about:"); text that is no URL answers "".
std::string origin_of(std::string_view url);

// A location resolved against the URL it came from, or nothing.
std::optional<std::string> resolve_url(std::string_view base, std::string_view location);

}  // namespace halvi
