#pragma once
// The parts of the WHATWG URL Standard the project tools need: scheme, host
// and port of an absolute URL (no base).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvi::project {

struct ParsedUrl {
  std::string scheme;                 // lowercase, without ":"
  std::optional<std::string> host;    // serialised: domain lowercased, IPv4 dotted, IPv6 in brackets
  std::optional<std::uint16_t> port;  // explicit port (none when it equals the scheme's default)
};

std::optional<ParsedUrl> parse_url(std::string_view text);
// The default port of a special scheme (http/ws 80, https/wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
// The explicit port, else the scheme's default.
std::optional<std::uint16_t> port_or_default(const ParsedUrl& url);

// Whether the host may probe this preview address: http or https on
// the loopback (`is_loopback_host`) or 0.0.0.0.
bool is_loopback_preview_url(std::string_view text);

}  // namespace halvi::project
