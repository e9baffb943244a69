/*
 * Maps C++ types to the text they get in TypeScript and gives enumerations their JSON form, with
 * one table of variants feeding both. TsType<T>::name() builds the text at run time and recurses
 * through optional and vector. HALVI_ENUM writes the table together with to_json and from_json.
 * HALVI_ENUM_TS and HALVI_ENUM_TS_INLINE read that table, so either must come after HALVI_ENUM for
 * the same type. has_declaration then tells a type with a declaration of its own from one written
 * out in place.
 */
#pragma once
// TypeScript names of the types that cross the IPC bridge, read by the
// bindings generator. Enumerations declare themselves with HALVI_ENUM,
// records with HALVI_RECORD (platform/record.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/json.hpp"

namespace halvi::ipc {

// "ns::Type" -> "Type": TypeScript names carry no namespaces.
inline std::string unqualified(std::string_view name) {
  // rfind takes the last "::", so "a::b::Type" gives "Type"; a name without one is returned whole.
  auto at = name.rfind("::");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 2));
}

// Left undefined on purpose of lookup: using a type that has no specialization stops the build
// instead of yielding a wrong name. The second parameter is the slot for enable_if conditions.
template <class T, class = void>
struct TsType;

template <>
struct TsType<std::string> {
  static std::string name() { return "string"; }
};
template <>
struct TsType<bool> {
  static std::string name() { return "boolean"; }
};
template <>
struct TsType<Json> {
  static std::string name() { return "unknown"; }
};
template <>
struct TsType<std::nullptr_t> {
  static std::string name() { return "null"; }
};
template <>
struct TsType<void> {
  static std::string name() { return "null"; }
};
// Integers and floating-point types alike become "number"; bool is excluded here and has its own
// specialization.
template <class T>
struct TsType<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static std::string name() { return "number"; }
};
template <class T>
struct TsType<std::optional<T>> {
  static std::string name() { return TsType<T>::name() + " | null"; }
};
// The parentheses keep a union together under the array suffix: vector<optional<string>> gives
// "(string | null)[]", while "string | null[]" would mean a string or an array of nulls.
template <class T>
struct TsType<std::vector<T>> {
  static std::string name() { return "(" + TsType<T>::name() + ")[]"; }
};

// A named type carries a declaration the generator emits once.
template <class T, class = void>
struct has_declaration : std::false_type {};
// Chosen only when TsType<T>::declaration() is a valid expression. HALVI_ENUM_TS supplies one;
// HALVI_ENUM_TS_INLINE and the built-in types above do not, so they stay false.
template <class T>
struct has_declaration<T, std::void_t<decltype(TsType<T>::declaration())>> : std::true_type {};

}  // namespace halvi::ipc

// HALVI_ENUM(Type, {Type::a, "a"}, ...) at global scope: JSON by variant
// string (unknown variants are refused, never mapped to a default) and a TS union.
#define HALVI_ENUM(T, ...)                                                     \
  inline const std::vector<std::pair<T, std::string>>& halvi_enum_table(T*) {  \
    static const std::vector<std::pair<T, std::string>> table = {__VA_ARGS__}; \
    return table;                                                              \
  }                                                                            \
  inline void to_json(::halvi::Json& j, const T& v) {                          \
    for (auto& [k, s] : halvi_enum_table((T*)nullptr))                         \
      if (k == v) {                                                            \
        j = s;                                                                 \
        return;                                                                \
      }                                                                        \
    j = nullptr;                                                               \
  }                                                                            \
  inline void from_json(const ::halvi::Json& j, T& v) {                        \
    ::halvi::ipc::enum_from_json(j, v, halvi_enum_table((T*)nullptr));         \
  }

// Gives the type a name of its own, NAME, and a declaration holding just the union: a table with
// "a" and "b" yields "a" | "b", quotes included, in table order.
#define HALVI_ENUM_TS(T, NAME)                                                                                  \
  template <>                                                                                                   \
  struct halvi::ipc::TsType<T> {                                                                                \
    static std::string name() { return NAME; }                                                                  \
    static std::string declaration() {                                                                          \
      std::string out;                                                                                          \
      for (auto& [k, s] : halvi_enum_table((T*)nullptr)) out += (out.empty() ? "" : " | ") + ("\"" + s + "\""); \
      return out;                                                                                               \
    }                                                                                                           \
  };

// HALVI_ENUM_TS_INLINE(Type): the union written out where it is used, with no
// type of its own in the bindings.
#define HALVI_ENUM_TS_INLINE(T)                                                                                 \
  template <>                                                                                                   \
  struct halvi::ipc::TsType<T> {                                                                                \
    static std::string name() {                                                                                 \
      std::string out;                                                                                          \
      for (auto& [k, s] : halvi_enum_table((T*)nullptr)) out += (out.empty() ? "" : " | ") + ("\"" + s + "\""); \
      return out;                                                                                               \
    }                                                                                                           \
  };

namespace halvi::ipc {
// Called from the from_json that HALVI_ENUM writes; the macro is expanded after this header, so
// the later definition is found. On a throw v keeps its old value, and if two entries share a name
// the first wins.
template <class T>
void enum_from_json(const Json& j, T& v, const std::vector<std::pair<T, std::string>>& table) {
  if (!j.is_string()) throw std::invalid_argument("invalid type: expected a string variant");
  const auto& s = j.get_ref<const std::string&>();
  for (auto& [k, name] : table)
    if (name == s) {
      v = k;
      return;
    }
  // Lists the variants for the message: one gives `a`, two give `a` or `b`, three give `a`, `b` or
  // `c`.
  std::string expected;
  for (size_t i = 0; i < table.size(); ++i)
    expected += (i == 0 ? "" : (i + 1 == table.size() ? " or " : ", ")) + ("`" + table[i].second + "`");
  throw std::invalid_argument("unknown variant `" + s + "`, expected " + expected);
}
}  // namespace halvi::ipc
