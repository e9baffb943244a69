/*
 * Splits an absolute URL into scheme, host and port, and decides from these whether a preview
 * address is on this machine. parse_url strips and scans the text, cuts out the authority and its
 * port, and hands the host of a special scheme to parse_special_host. That function brings IPv6,
 * IPv4 and domain hosts to one spelling each, using ends_in_number to choose between the last two.
 * is_loopback_preview_url relies on this, because it compares the finished host and not the text
 * the user gave.
 */
#include "project/url.hpp"

#include <arpa/inet.h>

#include <vector>

#include "base/hex.hpp"
#include "base/loopback.hpp"
#include "base/percent.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of an IPv4 address: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, which makes parse_ipv4 refuse "1..2".
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Stopping here keeps the 64-bit value from wrapping on a long run of digits. The bound lies
    // above the largest 32-bit address, so what it cuts off would fail the limit in parse_ipv4
    // anyway.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range either way
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // One trailing dot is ignored, so "127.0.0.1." still ends in a number. A host that is nothing
  // but an empty part does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave open. With n numbers it must be
  // below 256 to the power 5 - n: below 256 for four, below 2^32 for one. split_dots returns at
  // least one part, so the shift is 32 at most.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // The earlier numbers take the high bytes from the left. "127.1" gives 1 + (127 << 24), which is
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

bool forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7F;
}

// Parses the host of a special URL into `url`; false on failure.
bool parse_special_host(std::string_view input, ParsedUrl& url) {
  if (input.empty()) return false;
  if (input.front() == '[') {
    if (input.back() != ']') return false;
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr addr{};
    // The round trip through the binary address gives equal addresses equal text:
    // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    url.host = std::string("[") + buf + "]";
    return true;
  }
  // Decoding comes before the character check, so an escaped delimiter is refused like a plain
  // one: "a%2Fb" decodes to "a/b" and fails.
  std::string domain = ascii_lower(percent_decode(input));
  if (domain.empty()) return false;
  for (unsigned char c : domain)
    if (forbidden_domain_char(c)) return false;
  if (ends_in_number(domain)) {
    auto ip = parse_ipv4(domain);
    if (!ip) return false;
    url.host = std::to_string(*ip >> 24) + "." + std::to_string((*ip >> 16) & 255) + "." +
               std::to_string((*ip >> 8) & 255) + "." + std::to_string(*ip & 255);
    return true;
  }
  // Internationalised names are kept as written; the resolver decides.
  url.host = domain;
  return true;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> port_or_default(const ParsedUrl& url) {
  if (url.port) return url.port;
  return default_port(url.scheme);
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines inside too.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, i));
  std::string_view rest = std::string_view(input).substr(i + 1);
  bool special = is_special(url.scheme);

  if (url.scheme == "file") return url;  // file hosts carry no port to probe
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  // Special schemes accept any count of slashes, even none, and backslashes too:
  // "http:example.com" and "http:\\example.com" name the same host.
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return url;  // no authority, no host
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority, port_text;
  bool has_port = false;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    // A colon inside brackets belongs to an IPv6 address; the first one outside them starts the
    // port.
    if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port_text = authority.substr(k + 1);
      has_port = true;
      break;
    }
  }
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after every digit also keeps value from overflowing on long input.
      if (value > 65535) return std::nullopt;
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
  }
  if (special) {
    if (!parse_special_host(host, url)) return std::nullopt;
  } else {
    // Other schemes may have an empty host, but not together with a port colon. Their host is kept
    // as written, with no decoding or lowercasing.
    if (host.empty() && has_port) return std::nullopt;
    if (!host.empty()) url.host = std::string(host);
  }
  return url;
}

bool is_loopback_preview_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return false;
  // A development server that listens on every address prints 0.0.0.0, and a
  // connection to it reaches this machine.
  return is_loopback_host(*url->host) || *url->host == "0.0.0.0";
}

}  // namespace halvi::project
