#include "platform/ipc_wire.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include "base/hex.hpp"

namespace halvi::ipc {

namespace {

Json to_json(simdjson::dom::element e) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::OBJECT: {
      Json out = Json::object();
      for (auto field : simdjson::dom::object(e)) out[std::string(field.key)] = to_json(field.value);
      return out;
    }
    case Type::ARRAY: {
      Json out = Json::array();
      for (auto item : simdjson::dom::array(e)) out.push_back(to_json(item));
      return out;
    }
    case Type::STRING:
      return Json(std::string(std::string_view(e)));
    case Type::INT64: {
      // The same number kinds as nlohmann's own parser: unsigned unless negative.
      std::int64_t v = int64_t(e);
      if (v >= 0) return Json(static_cast<std::uint64_t>(v));
      return Json(v);
    }
    case Type::UINT64:
      return Json(std::uint64_t(e));
    case Type::DOUBLE:
      return Json(double(e));
    case Type::BOOL:
      return Json(bool(e));
    case Type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

// Small messages reuse the thread's parser for their limit; a large one
// gets its own, so no thread keeps the buffers of the largest call it saw.
constexpr std::size_t REUSE_LIMIT = 64 * 1024;

Result<Json> parse_padded(const char* data, std::size_t size, int max_depth) {
  auto depth = static_cast<std::size_t>(max_depth);
  auto parse = [&](simdjson::dom::parser& parser) -> Result<Json> {
    simdjson::dom::element root;
    auto error = parser.parse(data, size, false).get(root);
    if (error == simdjson::DEPTH_ERROR) return fail(fmt::format("JSON nests deeper than {} levels", max_depth));
    if (error == simdjson::NUMBER_ERROR) {
      // Integers past 64 bits are doubles to nlohmann: let it read numbers
      // simdjson refuses, so both readers agree.
      return parse_json(std::string_view(data, size), max_depth);
    }
    if (error) return fail(fmt::format("invalid JSON: {}", simdjson::error_message(error)));
    return to_json(root);
  };
  if (size <= REUSE_LIMIT) {
    thread_local std::map<int, simdjson::dom::parser> reused;
    auto& parser = reused[max_depth];
    if (parser.max_depth() != depth && parser.allocate(REUSE_LIMIT, depth) != simdjson::SUCCESS)
      return fail("invalid JSON: out of memory");
    return parse(parser);
  }
  simdjson::dom::parser own;
  if (own.allocate(size, depth) != simdjson::SUCCESS) return fail("invalid JSON: out of memory");
  return parse(own);
}

// True when no byte in the word is below 0x20, '"' or '\\'.
inline bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;
  return !(below_space | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\')));
}

void append_string(std::string& out, std::string_view s) {
  if (!simdjson::validate_utf8(s.data(), s.size())) {
    // Rare: let nlohmann do its replacement of the invalid sequences.
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0, run = 0, n = s.size();
  const char* p = s.data();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (plain_word(w)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        append_hex_byte(out, c);
    }
    run = ++i;
  }
  out.append(p + run, n - run);
  out += '"';
}

}  // namespace

std::size_t wire_padding() { return simdjson::SIMDJSON_PADDING; }

std::string padded_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + wire_padding());
  out.append(text);
  return out;
}

Result<Json> parse_wire_json(std::string_view text, int max_depth) {
  // The reader looks past the end: give it spare bytes when the text has none.
  std::string copy = padded_message(text);
  return parse_padded(copy.data(), copy.size(), max_depth);
}

Result<Envelope> read_envelope(const std::string& message) {
  // The page's bridge sends the envelope, a newline, then the argument
  // object; JSON text holds no raw newline, so the first one divides them.
  auto nl = message.find('\n');
  std::string_view head(message.data(), nl == std::string::npos ? message.size() : nl);
  auto parsed = parse_padded(head.data(), head.size(), JSON_MAX_DEPTH);
  if (!parsed || !parsed->is_object()) return fail("malformed envelope");
  Json& env = *parsed;
  auto cmd = env.find("cmd");
  if (cmd == env.end() || !cmd->is_string()) return fail("malformed envelope");
  Envelope out;
  out.cmd = cmd->get<std::string>();
  if (auto key = env.find("key"); key != env.end() && key->is_string()) {
    out.key = key->get<std::string>();
    out.has_key = true;
  }
  if (auto page = env.find("page"); page != env.end() && page->is_string()) out.page = page->get<std::string>();
  if (auto seq = env.find("seq"); seq != env.end() && seq->is_number_unsigned()) out.seq = seq->get<std::uint64_t>();
  if (nl == std::string::npos) return out;
  out.args = std::string_view(message).substr(nl + 1);
  if (auto text = env.find("text"); text != env.end()) {
    if (!text->is_string()) return fail("malformed envelope");
    out.has_text = true;
    out.text_key = text->get<std::string>();
    // The object holds no raw newline either: the next one ends it.
    if (auto end = out.args.find('\n'); end != std::string_view::npos) {
      out.text = out.args.substr(end + 1);
      out.args = out.args.substr(0, end);
    }
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// JSON's grammar as JSON.parse reads it, with no limit on nesting or on
// numbers and any \\u escape taken (a lone surrogate too); builds nothing.
// Answers 0, or the 1-based byte where the text stops being JSON.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view s) : s_(s) {}

  std::size_t first_error() {
    for (;;) {
      Read read = value();
      if (read == Read::Bad) return i_ + 1;
      if (read == Read::Opened) continue;
      // After a value: close what ends here, or go on to the next member.
      for (;;) {
        space();
        if (open_.empty()) return i_ == s_.size() ? 0 : i_ + 1;
        if (i_ >= s_.size()) return i_ + 1;
        bool object = open_.back() == '{';
        if (s_[i_] == (object ? '}' : ']')) {
          open_.pop_back();
          ++i_;
          continue;
        }
        if (s_[i_] != ',') return i_ + 1;
        ++i_;
        if (object && !member_name()) return i_ + 1;
        break;
      }
    }
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  // One value read whole, or an object or array opened whose first member
  // comes next: nesting lives in open_, never on the call stack.
  enum class Read { Whole, Opened, Bad };
  Read value() {
    auto read = [](bool ok) { return ok ? Read::Whole : Read::Bad; };
    space();
    if (i_ >= s_.size()) return Read::Bad;
    char c = s_[i_];
    if (c == '{' || c == '[') {
      ++i_;
      space();
      if (at(c == '{' ? '}' : ']')) {
        ++i_;
        return Read::Whole;
      }
      open_.push_back(c);
      if (c == '{' && !member_name()) return Read::Bad;
      return Read::Opened;
    }
    if (c == '"') return read(string());
    if (c == '-' || is_digit(c)) return read(number());
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      for (char w : word) {
        if (!at(w)) return Read::Bad;
        ++i_;
      }
      return Read::Whole;
    }
    return Read::Bad;
  }
  // A name and its colon.
  bool member_name() {
    space();
    if (!at('"') || !string()) return false;
    space();
    if (!at(':')) return false;
    ++i_;
    return true;
  }
  bool string() {
    ++i_;
    const char* p = s_.data();
    std::size_t n = s_.size();
    while (i_ < n) {
      if (i_ + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i_, 8);
        if (plain_word(w)) {
          i_ += 8;
          continue;
        }
      }
      unsigned char c = static_cast<unsigned char>(p[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (i_ + 1 >= n) {
        ++i_;
        return false;
      }
      char e = p[i_ + 1];
      if (e == 'u') {
        for (std::size_t k = 2; k < 6; ++k)
          if (i_ + k >= n || !is_hex(p[i_ + k])) {
            i_ += k;
            return false;
          }
        i_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i_ += 2;
      } else {
        ++i_;
        return false;
      }
    }
    return false;
  }
  bool digits() {
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return true;
  }
  bool number() {
    if (at('-')) ++i_;
    if (at('0'))
      ++i_;
    else if (!digits())
      return false;
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<char> open_;
};

}  // namespace

Result<void> check_json_text(std::string_view text) {
  if (auto at = JsonChecker(text).first_error(); at != 0) return fail(fmt::format("invalid JSON at byte {}", at));
  return {};
}

Result<Json> parse_args(std::string_view args, int max_depth) {
  if (args.empty()) return Json::object();
  // `args` ends where its message does, so the message's spare bytes follow it.
  auto parsed = parse_padded(args.data(), args.size(), max_depth);
  if (!parsed) return parsed;
  if (!parsed->is_object()) return Json::object();
  return parsed;
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_json(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (auto& v : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string dump_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string encode_reply(const Result<Json>& r) {
  std::string out;
  if (r) {
    out = "{\"ok\":";
    append_json(out, *r);
  } else {
    out = "{\"err\":";
    append_string(out, r.error());
  }
  out += '}';
  return out;
}

}  // namespace halvi::ipc
