#pragma once
// The one answer to "does this host name this machine's loopback?", for
// every place that keeps such a host away from proxies or probes it.
#include <string_view>

namespace halvi {

// Whether a URL's host (a name, a dotted IPv4 address, or an IPv6 address
// with or without brackets) is the loopback: "localhost" or a name under
// ".localhost" in any letter case, 127.0.0.0/8, or ::1. Names are not
// resolved, so "127.0.0.1.example.com" is not.
bool is_loopback_host(std::string_view host);

}  // namespace halvi
