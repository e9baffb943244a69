#pragma once
// What the sidecar's child produces: output lines, I/O errors and its end.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace halvi::sidecar {

// How the sidecar's shell ended; exactly one member is present.
struct TerminatedPayload {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool operator==(const TerminatedPayload&) const = default;
};

struct Stdout {
  std::string line;
};
struct Stderr {
  std::string line;
};
struct Error {
  std::string message;
};
struct Terminated {
  TerminatedPayload payload;
};

// One event from the child, in the variant order callers rely on.
using CommandEvent = std::variant<Stdout, Stderr, Error, Terminated>;

// "Some(1)" / "None", as the health check's failure text writes them.
std::string debug_optional(const std::optional<std::int32_t>& v);

}  // namespace halvi::sidecar
