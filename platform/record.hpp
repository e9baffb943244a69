#pragma once
// Records that cross the IPC bridge, each declared by one field list of
// {wire name, member}: its to_json, its from_json (when the host reads it)
// and its TypeScript declaration all come from that list, so a key's name and
// value type are written once.
//
//   struct ImageSize { std::uint32_t width = 0; std::uint32_t height = 0; };
//   HALVI_RECORD(ImageSize, WriteOnly, field("width", &ImageSize::width), field("height", &ImageSize::height))
//
// Call it in the record's own namespace (the functions are found by ADL).
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json.hpp"
#include "platform/ts_type.hpp"

namespace halvi::ipc {

// How from_json reads a record.
enum class Reading {
  WriteOnly,  // the host only writes it: no from_json
  Defaults,   // an object; a missing key keeps the member's default
  Checked,    // an object with every non-optional key, each of its declared kind
};

template <class T, class M>
struct Field {
  std::string_view wire;
  M T::*member;
  // The TypeScript type when it says more than M's own (a Json that is
  // always an object); empty for TsType<M>.
  std::string_view ts{};
  using value_type = M;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view wire, M T::*member, std::string_view ts = {}) {
  return {wire, member, ts};
}

template <class T, class... F>
struct RecordSpec {
  std::string_view name;  // the TypeScript name
  Reading reading;
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordSpec<T, F...> record(std::string_view name, Reading reading, F... fields) {
  return {name, reading, {fields...}};
}

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(halvi_record(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T>
constexpr auto record_layout() {
  return halvi_record(static_cast<const T*>(nullptr));
}

// Calls fn(field) for each field in declared order.
template <class T, class Fn>
void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, record_layout<T>().fields);
}

template <class F>
std::string field_ts(const F& f) {
  return f.ts.empty() ? TsType<typename F::value_type>::name() : std::string(f.ts);
}

template <class T>
struct TsType<T, std::enable_if_t<is_record<T>::value>> {
  static std::string name() { return std::string(record_layout<T>().name); }
  static std::string declaration() {
    std::string out;
    for_each_field<T>(
        [&](const auto& f) { out += (out.empty() ? "" : "; ") + std::string(f.wire) + ": " + field_ts(f); });
    return out.empty() ? "{}" : "{ " + out + " }";
  }
};

template <class T>
void write_record(Json& j, const T& v) {
  j = Json::object();
  for_each_field<T>([&](const auto& f) { j[std::string(f.wire)] = v.*f.member; });
}

// The kind a checked field must have, and its name in the error.
template <class M, class = void>
struct JsonKind {
  static constexpr const char* expected = "a value";  // any: the member's own reader decides
  static bool accepts(const Json&) { return true; }
};
template <>
struct JsonKind<bool> {
  static constexpr const char* expected = "a boolean";
  static bool accepts(const Json& j) { return j.is_boolean(); }
};
template <>
struct JsonKind<std::string> {
  static constexpr const char* expected = "a string";
  static bool accepts(const Json& j) { return j.is_string(); }
};
template <class M>
struct JsonKind<M, std::enable_if_t<std::is_arithmetic_v<M> && !std::is_same_v<M, bool>>> {
  static constexpr const char* expected = "a number";
  static bool accepts(const Json& j) { return j.is_number(); }
};

template <class M>
struct is_optional_member : std::false_type {};
template <class M>
struct is_optional_member<std::optional<M>> : std::true_type {
  using inner = M;
};

template <class T>
void read_record(const Json& j, T& v) {
  constexpr auto LAYOUT = record_layout<T>();
  static_assert(LAYOUT.reading != Reading::WriteOnly, "a write-only record has no reader");
  if (!j.is_object()) {
    if constexpr (LAYOUT.reading == Reading::Checked)
      throw std::invalid_argument("invalid type: expected struct " + std::string(LAYOUT.name));
    else
      throw std::invalid_argument("expected an object");
  }
  for_each_field<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::value_type;
    auto& slot = v.*f.member;
    auto it = j.find(std::string(f.wire));
    if constexpr (LAYOUT.reading == Reading::Defaults) {
      if (it != j.end()) slot = it->template get<M>();
    } else if constexpr (is_optional_member<M>::value) {
      using Inner = typename is_optional_member<M>::inner;
      if (it == j.end() || it->is_null()) {
        slot.reset();
      } else {
        if (!JsonKind<Inner>::accepts(*it))
          throw std::invalid_argument("invalid type for field `" + std::string(f.wire) + "`: expected " +
                                      JsonKind<Inner>::expected + " or null");
        slot = it->template get<Inner>();
      }
    } else {
      if (it == j.end()) throw std::invalid_argument("missing field `" + std::string(f.wire) + "`");
      if (!JsonKind<M>::accepts(*it))
        throw std::invalid_argument("invalid type for field `" + std::string(f.wire) + "`: expected " +
                                    JsonKind<M>::expected);
      slot = it->template get<M>();
    }
  });
}

template <class T>
constexpr bool is_read_record() {
  return record_layout<T>().reading != Reading::WriteOnly;
}

}  // namespace halvi::ipc

// HALVI_RECORD(Type, reading, field("wireName", &Type::member), ...)
#define HALVI_RECORD(T, READING, ...)                                                                                \
  constexpr auto halvi_record(const T*) {                                                                            \
    using ::halvi::ipc::field;                                                                                       \
    return ::halvi::ipc::record<T>(#T, ::halvi::ipc::Reading::READING, ##__VA_ARGS__);                               \
  }                                                                                                                  \
  inline void to_json(::halvi::Json& j, const T& v) { ::halvi::ipc::write_record(j, v); }                            \
  template <class R>                                                                                                 \
  requires(std::is_same_v<R, T> && ::halvi::ipc::is_read_record<R>()) void from_json(const ::halvi::Json& j, R& v) { \
    ::halvi::ipc::read_record(j, v);                                                                                 \
  }
