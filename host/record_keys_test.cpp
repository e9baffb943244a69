// The page reads the records the host writes through the TypeScript
// declarations in its generated bindings: the keys each record's to_json
// writes must be the keys its declaration names, in the same order, and
// each value must be of the type its declaration gives it.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "host/all_commands.hpp"
#include "host/desktop_commands.hpp"
#include "host/init_state.hpp"
#include "platform/record.hpp"
#include "plugins/clipboard_plugin.hpp"
#include "plugins/dialog_plugin.hpp"
#include "plugins/notification_plugin.hpp"
#include "plugins/store_plugin.hpp"
#include "project/runtime_records.hpp"
#include "project/snapshot.hpp"
#include "sidecar/migration_progress.hpp"
#include "sidecar/server_settings.hpp"
#include "sidecar/server_state.hpp"

// A record with a member whose JSON is not what its TypeScript name says:
// the type check must catch it.
namespace halvi::record_probe {
// Declared to the page as a number but written as a string: ms = 5 becomes "5".
struct Stamp {
  long ms = 0;
};
inline void to_json(Json& j, const Stamp& s) { j = std::to_string(s.ms); }
// Holds one field that matches its declaration and one that does not, so a working check reports
// exactly one error.
struct Planted {
  std::string name;
  Stamp at;
};
HALVI_RECORD(Planted, WriteOnly, field("name", &Planted::name), field("at", &Planted::at))

// One record of each reading.
struct Lenient {
  // These initial values are what a reader sees for keys the JSON leaves out.
  bool on = true;
  std::string title = "untitled";
  std::optional<std::string> path;
};
// With this reading a missing key keeps the member's initial value and an unknown key is ignored,
// but a present key of the wrong kind throws Json::type_error.
HALVI_RECORD(Lenient, Defaults, field("on", &Lenient::on), field("title", &Lenient::title),
             field("path", &Lenient::path))
struct Checked {
  bool on = false;
  std::optional<bool> maybe;
};
// Here a missing key is an error unless the member is optional; an optional one reads as empty
// when its key is missing or null. Unknown keys are ignored.
HALVI_RECORD(Checked, Checked, field("on", &Checked::on), field("maybe", &Checked::maybe))
}  // namespace halvi::record_probe

// Gives the bindings a type that contradicts Stamp's to_json; the planted mismatch depends on the
// two disagreeing.
template <>
struct halvi::ipc::TsType<halvi::record_probe::Stamp> {
  static std::string name() { return "number"; }
};

namespace halvi {
namespace {

using Keys = std::vector<std::string>;

// The top-level keys of each alternative of a declaration such as
// `{ a: string; b: { c: number } } | { d: null }`; empty for one that is
// no object type (an enumeration or alias).
std::vector<Keys> declared_keys(std::string_view decl) {
  // Collects letters into a word and keeps it as a key when a colon follows at depth 1. In `{ a:
  // string; b: { c: number } }` the a is kept, "string" is dropped at the semicolon, b is kept,
  // and c is passed over because it stands at depth 2.
  std::vector<Keys> out;
  int depth = 0;
  bool in_string = false;
  std::string word;
  for (char c : decl) {
    if (in_string) {
      // Literals are skipped whole, so a colon, semicolon or brace inside one does not count as
      // structure.
      in_string = c != '"';
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // The depth before the increment decides: a brace met at depth 0 opens a new alternative, a
      // nested one just goes deeper.
      if (depth++ == 0) out.emplace_back();
      word.clear();
    } else if (c == '}') {
      --depth;
    } else if (depth == 1 && c == ':') {
      // back() is valid here, since depth 1 is reached through an opening brace that has added a
      // list.
      if (!word.empty()) out.back().push_back(word);
      word.clear();
    } else if (depth == 1 && c == ';') {
      word.clear();
    } else if (depth == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      word += c;
    } else if (depth == 1 && c != ' ') {
      word.clear();
    }
  }
  return out;
}

// Keeps the order in which the object is iterated. Keys are compared as vectors, so a changed
// order fails just as a changed name does.
Keys written_keys(const Json& j) {
  Keys out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

struct Sample {
  std::string type;
  Json json;
};
template <class T>
Sample sample(const T& value) {
  // Values of one C++ type share the TypeScript name, so both SqliteMigrationProgress samples
  // count towards the same declaration.
  return {ipc::TsType<T>::name(), Json(value)};
}

TEST(RecordKeys, TheDeclarationReaderSeesEachAlternativesTopLevelKeys) {
  EXPECT_EQ(declared_keys(R"({ a: string; bC: { d: number } | null; e: "x;y" })"),
            (std::vector<Keys>{{"a", "bC", "e"}}));
  EXPECT_EQ(declared_keys(R"({ type: "InProgress"; value: number } | { type: "Done" })"),
            (std::vector<Keys>{{"type", "value"}, {"type"}}));
  EXPECT_TRUE(declared_keys(R"("wayland" | "auto")").empty());
}

// Every record the bindings declare has a sample of each of its shapes here;
// a record added without one fails, as does a key renamed on one side only.
TEST(RecordKeys, EveryDeclaredRecordWritesTheKeysItsDeclarationNames) {
  // Default-built values will do where a record has one shape, because this test compares keys and
  // leaves the values to the typed samples further down.
  const Sample samples[] = {
      sample(sidecar::SqliteMigrationProgress::in_progress(3)),
      sample(sidecar::SqliteMigrationProgress::done()),
      sample(InitStep{}),
      sample(sidecar::ServerReadyData{}),
      sample(project::ProjectRuntimeLogEntry{}),
      sample(project::ProjectRuntimeStatus{}),
      sample(project::ProjectHandoffResult{}),
      sample(project::SnapshotResult{}),
      sample(computer_use::Permissions{}),
      sample(sidecar::WslConfig{}),
      sample(plugins::StoreLoadOptions{}),
      sample(plugins::OpenDialogOptions{}),
      sample(plugins::SaveDialogOptions{}),
      sample(plugins::NotificationOptions{}),
      sample(plugins::ImageSize{}),
  };
  auto reg = make_command_registry();
  for (auto& [name, decl] : reg.types()) {
    auto alternatives = declared_keys(decl);
    if (alternatives.empty()) continue;
    // One flag for each alternative, set when a sample's keys equal it. For `{ type: "InProgress";
    // value: number } | { type: "Done" }`, the keys type and value set the first flag and type
    // alone sets the second. A flag still false at the end means a shape without a sample.
    std::vector<bool> seen(alternatives.size(), false);
    for (auto& s : samples) {
      if (s.type != name) continue;
      auto keys = written_keys(s.json);
      auto match = std::find(alternatives.begin(), alternatives.end(), keys);
      if (match == alternatives.end())
        ADD_FAILURE() << name << " writes " << s.json.dump() << ", declared as " << decl;
      else
        seen[static_cast<std::size_t>(match - alternatives.begin())] = true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_TRUE(seen[i]) << name << ": no sample written as alternative " << i + 1 << " of " << decl;
  }
}

// Named types of the bindings: name -> declaration.
using Types = std::map<std::string, std::string, std::less<>>;

// Removes blanks but no tabs or newlines. The result is a view into the caller's text and lives no
// longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at `sep` outside strings and brackets.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
  // Returns at least one part: an empty text gives one empty part, and a separator at the end
  // gives an empty last part. Splitting `string | { a: "x|y" }` at | gives two parts, since the
  // second bar stands inside braces and a literal.
  std::vector<std::string_view> out;
  int depth = 0;
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      in_string = c != '"';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '(' || c == '<' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == '>' || c == ']') {
      --depth;
    } else if (depth == 0 && c == sep) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(s.substr(start)));
  return out;
}

// Whether a JSON value is one of the TypeScript type `ts` as the bindings
// write it: primitives, string literals, `(T)[]`, `Record<string, T>`,
// object types, unions and the names of the bindings' own types.
bool conforms(const Json& j, std::string_view ts, const Types& types) {
  ts = trim(ts);
  auto alternatives = split_top(ts, '|');
  // Unions must be split before the shape tests below: `"a" | "b"` also starts and ends with a
  // quote, and a union of two object types also starts and ends with a brace, so each would be
  // taken for a single type.
  if (alternatives.size() > 1) {
    for (auto a : alternatives)
      if (conforms(j, a, types)) return true;
    return false;
  }
  if (ts == "string") return j.is_string();
  if (ts == "number") return j.is_number();
  if (ts == "boolean") return j.is_boolean();
  if (ts == "null") return j.is_null();
  if (ts == "unknown") return true;
  if (ts.size() >= 2 && ts.front() == '"' && ts.back() == '"')
    return j.is_string() && j.get_ref<const std::string&>() == ts.substr(1, ts.size() - 2);
  // Drops the opening parenthesis and the closing `)[]`, four characters in all: `(string)[]` has
  // 10, leaving the 6 of "string". An empty array conforms whatever its element type.
  if (ts.starts_with("(") && ts.ends_with(")[]")) {
    if (!j.is_array()) return false;
    for (auto& item : j)
      if (!conforms(item, ts.substr(1, ts.size() - 4), types)) return false;
    return true;
  }
  // The prefix `Record<string,` is 14 characters long and the closing > is one more, hence 14 and
  // 15. For `Record<string, unknown>` that leaves " unknown", whose leading blank is trimmed by
  // the recursive call.
  if (ts.starts_with("Record<string,") && ts.ends_with(">")) {
    if (!j.is_object()) return false;
    for (auto& [key, value] : j.items())
      if (!conforms(value, ts.substr(14, ts.size() - 15), types)) return false;
    return true;
  }
  if (ts.starts_with("{") && ts.ends_with("}")) {
    if (!j.is_object()) return false;
    std::size_t declared = 0;
    // A semicolon before the closing brace leaves an empty last part, which is skipped and not
    // counted as a member.
    for (auto member : split_top(ts.substr(1, ts.size() - 2), ';')) {
      if (member.empty()) continue;
      // The first colon ends the key; later ones belong to a nested object type and stay in the
      // part handed on.
      auto colon = member.find(':');
      if (colon == std::string_view::npos) return false;
      auto key = std::string(trim(member.substr(0, colon)));
      ++declared;
      // contains comes first because at throws on a missing key. A declared key must be present
      // even if its type allows null.
      if (!j.contains(key) || !conforms(j.at(key), member.substr(colon + 1), types)) return false;
    }
    // All declared keys are known to be present by now, so a differing size means an undeclared
    // one. With `{ level: Level; text: string }`, an object that also has "more" holds 3 keys
    // against 2 and is refused.
    return j.size() == declared;
  }
  // The map's std::less<> lets find take the string_view as it is. A name that is not in the map
  // conforms to nothing, so a misspelt type fails instead of passing.
  auto named = types.find(ts);
  return named != types.end() && conforms(j, named->second, types);
}

// Each field of a record against its declared type, read through its field
// list: "Record.key: value is not type" for each that fails.
template <class T>
std::vector<std::string> field_type_errors(const T& value, const Types& types) {
  std::vector<std::string> errors;
  // Goes through the record's own to_json, so what is checked is the JSON it writes and not its
  // C++ members.
  Json written = value;
  ipc::for_each_field<T>([&](const auto& f) {
    std::string key(f.wire), ts = ipc::field_ts(f);
    // The key is looked for first because operator[] on a non-const Json would insert a null for a
    // missing one, and the report would then blame the value.
    if (!written.contains(key))
      errors.push_back(ipc::TsType<T>::name() + "." + key + " is not written");
    else if (!conforms(written[key], ts, types))
      errors.push_back(ipc::TsType<T>::name() + "." + key + ": " + written[key].dump() + " is not " + ts);
  });
  return errors;
}

// Hides the sample's C++ type behind a function, so that unlike records fit in one array and are
// checked later, once the map of types exists.
struct TypedSample {
  std::string type;
  std::function<std::vector<std::string>(const Types&)> errors;
};
template <class T>
TypedSample typed(const T& value) {
  // Chosen at compile time because field_type_errors walks a field list, which a tagged union
  // lacks. Both lambdas copy value: the samples are mostly made from temporaries, and a reference
  // would dangle by the time the check runs.
  if constexpr (ipc::is_record<T>::value) {
    return {ipc::TsType<T>::name(), [value](const Types& types) { return field_type_errors(value, types); }};
  } else {
    // Not a field list (a tagged union): the whole value against its declaration.
    return {ipc::TsType<T>::name(), [value](const Types& types) {
              // The type's name is passed to conforms, which finds the declaration in types; the
              // error therefore also appears if the name is not declared there.
              Json j = value;
              if (conforms(j, ipc::TsType<T>::name(), types)) return std::vector<std::string>{};
              return std::vector<std::string>{ipc::TsType<T>::name() + ": " + j.dump() + " is not its declaration"};
            }};
  }
}

TEST(RecordTypes, TheTypeReaderAcceptsWhatEachTypeAllowsAndNothingElse) {
  // Entry refers to Level by name, so the cases also cover a named type reached through another
  // one.
  const Types types = {{"Level", R"("info" | "error")"}, {"Entry", "{ level: Level; text: string }"}};
  struct Case {
    std::string_view ts;
    const char* json;
    bool ok;
  };
  // The false cases near the end fail for different reasons: a declared key left out, an
  // undeclared key added, a union in which neither alternative fits, and a name that types does
  // not have.
  const Case cases[] = {
      {"string", R"("a")", true},
      {"string", "1", false},
      {"number", "1.5", true},
      {"number", R"("1")", false},
      {"boolean", "false", true},
      {"boolean", "0", false},
      {"string | null", "null", true},
      {"string | null", "true", false},
      {"unknown", R"({"x":[1]})", true},
      {R"("a" | "b")", R"("b")", true},
      {R"("a" | "b")", R"("c")", false},
      {"(string)[]", R"(["a","b"])", true},
      {"(string)[]", R"(["a",2])", false},
      {"Record<string, unknown>", R"({"a":1})", true},
      {"Record<string, unknown>", "[]", false},
      {"Level", R"("error")", true},
      {"Level", R"("warn")", false},
      {"(Entry)[]", R"([{"level":"info","text":"t"}])", true},
      {"(Entry)[]", R"([{"level":"info","text":1}])", false},
      {"Entry", R"({"level":"info"})", false},
      {"Entry", R"({"level":"info","text":"t","more":1})", false},
      {R"({ type: "A"; value: number } | { type: "B" })", R"({"type":"B"})", true},
      {R"({ type: "A"; value: number } | { type: "B" })", R"({"type":"A"})", false},
      {"Missing", "1", false},
  };
  for (auto& c : cases) EXPECT_EQ(conforms(Json::parse(c.json), c.ts, types), c.ok) << c.ts << " <- " << c.json;
}

TEST(RecordTypes, AFieldWrittenAsAnotherKindThanItsDeclaredTypeFails) {
  // Pins the declaration first, so that the error expected below can come just from the way the
  // value is written.
  EXPECT_EQ(ipc::TsType<record_probe::Planted>::declaration(), "{ name: string; at: number }");
  // name is "x" and passes; at is written as the string "5", and dump keeps its quotes in the
  // message. The map can be empty because neither field has a named type.
  EXPECT_EQ(field_type_errors(record_probe::Planted{"x", {5}}, {}),
            (std::vector<std::string>{R"(Planted.at: "5" is not number)"}));
}

// Every declared record has a sample here with each optional value present
// and each list filled, so each field's value is checked, not only its null.
TEST(RecordTypes, EveryDeclaredRecordWritesEachValueAsItsDeclaredType) {
  using project::ProjectRuntimeLogLevel;
  // Used on its own and again inside the runtime status, whose list would otherwise be empty and
  // let its element type go unchecked.
  const project::ProjectRuntimeLogEntry entry{ProjectRuntimeLogLevel::Warning, "w", false};
  // Several types appear filled and again default-built, which tries their values and then their
  // empty state. OpenDialogAnswer has three samples: one path, a list of paths and no answer.
  const TypedSample samples[] = {
      typed(sidecar::SqliteMigrationProgress::in_progress(3)),
      typed(sidecar::SqliteMigrationProgress::done()),
      typed(InitStep{InitStep::Phase::SqliteWaiting}),
      typed(sidecar::ServerReadyData{"http://127.0.0.1:1", "halvi", "pw"}),
      typed(sidecar::ServerReadyData{}),
      typed(entry),
      typed(project::ProjectRuntimeStatus{project::ProjectRuntimePhase::Running,
                                          "/p",
                                          "npm run dev",
                                          "http://localhost:5173",
                                          "package-json:dev",
                                          "m",
                                          {entry}}),
      typed(project::ProjectRuntimeStatus{}),
      typed(project::ProjectHandoffResult{
          "/p", "/p/h", "/p/h/README.md", {"a"}, {"b"}, "m", project::ProjectHandoffState::NeedsAttention}),
      typed(project::SnapshotResult{"abc", "main", 2, true, "dist"}),
      typed(project::SnapshotResult{}),
      typed(computer_use::Permissions{true, true, false, true, false, true}),
      typed(sidecar::WslConfig{true}),
      typed(plugins::StoreLoadOptions{true, Json{{"a", 1}}}),
      typed(plugins::OpenDialogOptions{true, true, "t"}),
      typed(plugins::SaveDialogOptions{"t", "/p"}),
      typed(plugins::SaveDialogOptions{}),
      typed(plugins::NotificationOptions{Json{{"n", 1}}, "t", "b", "i"}),
      typed(plugins::ImageSize{3, 4}),
      typed(plugins::OpenDialogAnswer{"/a"}),
      typed(plugins::OpenDialogAnswer{Json::array({"/a", "/b"})}),
      typed(plugins::OpenDialogAnswer{}),
  };
  auto reg = make_command_registry();
  // Copied into a Types map because conforms looks names up by string_view.
  Types types(reg.types().begin(), reg.types().end());
  for (auto& s : samples) {
    // A record with a field list is checked without looking up its own name, so a type absent from
    // the bindings would go unnoticed but for this line.
    ASSERT_TRUE(types.count(s.type)) << s.type << " is not declared";
    for (auto& e : s.errors(types)) ADD_FAILURE() << e;
  }
  // The opposite direction: each object type in the bindings needs a sample, so a newly declared
  // record fails here until one is added. Enumerations and aliases have no keys and are exempt.
  for (auto& [name, decl] : reg.types()) {
    if (declared_keys(decl).empty()) continue;
    EXPECT_TRUE(std::any_of(std::begin(samples), std::end(samples), [&](auto& s) { return s.type == name; }))
        << name << " has no typed sample";
  }
}

// What each reading does with a missing key, a key of another kind, and a
// value that is no object; the texts reach the page in argument errors.
TEST(RecordReading, EachReadingTreatsMissingAndWrongValuesAsItSays) {
  using record_probe::Checked;
  using record_probe::Lenient;
  // The unknown key "other" must not stop the reading.
  auto lenient = Json::parse(R"({"title":"t","other":1})").get<Lenient>();
  EXPECT_TRUE(lenient.on);  // missing: the default
  EXPECT_EQ(lenient.title, "t");
  EXPECT_EQ(Json::parse(R"({"path":"/p"})").get<Lenient>().path, "/p");
  EXPECT_THROW((void)Json::parse(R"({"on":"yes"})").get<Lenient>(), Json::type_error);

  auto checked = Json::parse(R"({"on":true,"x":1})").get<Checked>();
  EXPECT_TRUE(checked.on);
  EXPECT_EQ(checked.maybe, std::nullopt);
  EXPECT_EQ(Json::parse(R"({"on":false,"maybe":null})").get<Checked>().maybe, std::nullopt);
  EXPECT_EQ(Json::parse(R"({"on":false,"maybe":true})").get<Checked>().maybe, true);

  // Each message is compared in full, which is why the loop catches the exception itself instead
  // of using EXPECT_THROW.
  struct Refused {
    const char* json;
    std::string message;
  };
  // The 1 shows that a number is not turned into a boolean. The last case gives a valid `on`, so
  // that the error found is the one about `maybe`.
  const Refused refused[] = {
      {R"([])", "invalid type: expected struct Checked"},
      {R"({})", "missing field `on`"},
      {R"({"on":1})", "invalid type for field `on`: expected a boolean"},
      {R"({"on":true,"maybe":"no"})", "invalid type for field `maybe`: expected a boolean or null"},
  };
  for (auto& r : refused) {
    try {
      (void)Json::parse(r.json).get<Checked>();
      // Reached when the reading did not throw. Json::type_error is no std::invalid_argument, so a
      // Checked record that failed the way Lenient does would not be caught below.
      ADD_FAILURE() << r.json << " was read";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), r.message) << r.json;
    }
  }
  try {
    (void)Json::parse("7").get<Lenient>();
    // For a value that is no object even the lenient reading throws std::invalid_argument, unlike
    // its Json::type_error for a field of the wrong kind.
    ADD_FAILURE() << "a number was read";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "expected an object");
  }
}

}  // namespace
}  // namespace halvi
