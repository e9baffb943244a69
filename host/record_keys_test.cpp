// The page reads the records the host writes through the TypeScript
// declarations in its generated bindings: the keys each record's to_json
// writes must be the keys its declaration names, in the same order.
#include <gtest/gtest.h>

#include "host/all_commands.hpp"
#include "host/desktop_commands.hpp"
#include "host/init_state.hpp"
#include "plugins/clipboard_plugin.hpp"
#include "plugins/dialog_plugin.hpp"
#include "plugins/notification_plugin.hpp"
#include "plugins/store_plugin.hpp"
#include "project/runtime_records.hpp"
#include "project/snapshot.hpp"
#include "sidecar/migration_progress.hpp"
#include "sidecar/server_settings.hpp"
#include "sidecar/server_state.hpp"

namespace halvi {
namespace {

using Keys = std::vector<std::string>;

// The top-level keys of each alternative of a declaration such as
// `{ a: string; b: { c: number } } | { d: null }`; empty for one that is
// no object type (an enumeration or alias).
std::vector<Keys> declared_keys(std::string_view decl) {
  std::vector<Keys> out;
  int depth = 0;
  bool in_string = false;
  std::string word;
  for (char c : decl) {
    if (in_string) {
      in_string = c != '"';
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth++ == 0) out.emplace_back();
      word.clear();
    } else if (c == '}') {
      --depth;
    } else if (depth == 1 && c == ':') {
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

}  // namespace
}  // namespace halvi
