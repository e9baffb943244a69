#pragma once
// The bridge's wire: the call envelope the page sends ({"cmd", "key"}, a
// newline, the argument object), and the {"ok"}/{"err"} reply. Large calls
// are read with simdjson (depth limit built in, no recursion on hostile
// input) and answered by a writer that copies strings in bulk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace halvi::ipc {

// Spare bytes the reader needs after a message's text.
std::size_t wire_padding();

// A message's text with the spare capacity the reader needs.
std::string padded_message(std::string_view text);

// The argument object sits one level inside the message's nesting limit.
inline constexpr int ARGS_MAX_DEPTH = JSON_MAX_DEPTH - 1;

struct Envelope {
  std::string cmd;
  std::string key;
  bool has_key = false;
  // The page that made the call (a random id per document) and the call's
  // place in that page's order, from 1; 0 when the sender gave none.
  std::string page;
  std::uint64_t seq = 0;
  // The argument object's raw text inside the message; empty when the call
  // has none (or something that is not an object), which reads as {}.
  std::string_view args;
  // A call may carry one argument as JSON text after its object (a newline
  // between): the envelope's "text" names it, and it reaches the command as
  // that text, a string, without the page escaping it into the object.
  // `text` stays empty when the message ends inside the object (a call's
  // first piece may).
  bool has_text = false;
  std::string text_key;
  std::optional<std::string_view> text;
};

// Reads the command name and key of one call without parsing its arguments,
// so a large argument costs the caller's thread no more than one scan.
// `message` must come from padded_message (or have wire_padding() spare).
Result<Envelope> read_envelope(const std::string& message);

// Whether `text` is JSON as the page's JSON.parse reads it (an escaped lone
// surrogate, a number past any range and deep nesting are); the error names
// the byte where it stops being JSON.
Result<void> check_json_text(std::string_view text);

// Parses an argument object found by read_envelope; it points into the
// message, which must still be alive.
Result<Json> parse_args(std::string_view args, int max_depth);

// Parses outside JSON text with simdjson into the program's JSON type.
Result<Json> parse_wire_json(std::string_view text, int max_depth = JSON_MAX_DEPTH);

// JSON text of a value, exactly as Json::dump(-1) with invalid UTF-8
// replaced, only faster for long strings.
void append_json(std::string& out, const Json& value);
std::string dump_json(const Json& value);

// {"ok": value} or {"err": text}.
std::string encode_reply(const Result<Json>& r);

}  // namespace halvi::ipc
