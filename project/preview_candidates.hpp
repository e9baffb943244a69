#pragma once
// Preview addresses of a start command: the ports it names, the
// frameworks' defaults, the common development ports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace halvi::project {

// Digits only, any count, value within 16 bits.
std::optional<std::uint16_t> port_number(std::string_view digits);
// The port a command line names with --port, -p or port=.
std::optional<std::uint16_t> parse_port_from_text(std::string_view text);

using PackageScript = std::pair<std::string, std::string>;  // name, body

struct FrameworkCandidates {
  std::vector<std::string> candidates;
  // The framework whose default comes first, when it is one of the named
  // defaults (umi, vue-cli, webpack-dev-server, svelte-kit).
  std::optional<std::string> first_rule;
};
// The documented default ports of the frameworks a command and its package
// script run, then of the manifest's dependencies (whole names only); no
// fallback.
FrameworkCandidates framework_preview_candidates(std::string_view command, const std::optional<Json>& manifest,
                                                 const std::optional<PackageScript>& script);

std::vector<std::string> urls_for_port(std::uint16_t port);
std::vector<std::string> fallback_preview_candidates();
// Appends the items the target does not hold yet, in order.
void append_unique(std::vector<std::string>& target, const std::vector<std::string>& items);

inline constexpr std::uint16_t FALLBACK_PREVIEW_PORTS[] = {3000, 5173, 4173, 8080, 8000, 4321};

}  // namespace halvi::project
