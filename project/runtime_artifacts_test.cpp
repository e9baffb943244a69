/*
 * Checks the guide names, the timestamp form and the files that persist_runtime_artifacts_in
 * leaves on disk. Most tests write into a fresh TempDir through that function, with the fixed
 * recipe() and inspection() below, and read the registry back with registry(). They cover a first
 * write, merging into existing content, two threads writing at once, and paths that must fail.
 */
#include "project/runtime_artifacts.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/json.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {
namespace fs = std::filesystem;
using testing::file_text;
using testing::TempDir;

ResolvedProjectStartRecipe recipe() {
  // The inner braces fill the nested recipe with command, strategy and preview candidates; the
  // path after them is the working directory.
  return {{"npm run dev", "package-json:dev", {"http://127.0.0.1:5173"}}, "/home/user/demo/web", "npm install"};
}
ProjectRuntimeInspection inspection() {
  ProjectRuntimeInspection in;
  in.working_directory_label = "web";
  in.ports = {5173};
  in.environment_summary = "S";
  return in;
}

Json registry(const TempDir& data) { return *parse_json(file_text(data / "project-runtime/registry.json")); }

TEST(RuntimeArtifacts, GuideNamesAreSipHashOfTheExactText) {
  // The fixed digests pin the round counts, the appended byte and the byte order. A change to one
  // of these would give known projects new guide names.
  EXPECT_EQ(guide_file_name("/home/user/demo"), "e06ec6da33a758de.md");
  EXPECT_EQ(guide_file_name("/home/user/demo/"), "fabdc42ebabc9968.md");
}

TEST(RuntimeArtifacts, TimestampForm) {
  // regex_match must cover the whole string, so a fraction of 1 or 2 digits or a "Z" in place of
  // the offset fails.
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(rfc3339_local_now(), form)) << rfc3339_local_now();
}

TEST(RuntimeArtifacts, WritesGuideAndSortedRegistryEntry) {
  TempDir data;
  auto guide = persist_runtime_artifacts_in(data.path(), "/home/user/demo", recipe(), inspection());
  ASSERT_TRUE(guide) << guide.error();
  EXPECT_EQ(*guide, data / "project-runtime/guides/e06ec6da33a758de.md");
  // The guide is built a second time for comparison, which works only while its text depends on
  // nothing but these arguments.
  EXPECT_EQ(file_text(*guide), build_startup_guide("/home/user/demo", recipe(), inspection()));

  std::string text = file_text(data / "project-runtime/registry.json");
  EXPECT_NE(text.back(), '\n');
  auto doc = registry(data);
  auto entry = doc["projects"]["/home/user/demo"];
  std::vector<std::string> keys;
  for (auto& [k, _] : entry.items()) keys.push_back(k);
  // This is byte order, not the order in which the writer lists the members, where rootDirectory
  // comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "environmentSummary", "guidePath", "ports", "previewCandidates",
                                            "rootDirectory", "strategy", "updatedAt", "workingDirectory",
                                            "workingDirectoryLabel"}));
  EXPECT_EQ(entry["guidePath"], guide->string());
  EXPECT_EQ(entry["workingDirectory"], "/home/user/demo/web");
  EXPECT_EQ(entry["ports"].dump(), "[5173]");
  // Six spaces are three levels of two: projects, the directory, then the member.
  EXPECT_NE(text.find("\n      \"command\": \"npm run dev\",\n"), std::string::npos) << text;

  // The same text again replaces its entry; the trailing-slash text is another project.
  ASSERT_TRUE(persist_runtime_artifacts_in(data.path(), "/home/user/demo", recipe(), inspection()));
  ASSERT_TRUE(persist_runtime_artifacts_in(data.path(), "/home/user/demo/", recipe(), inspection()));
  doc = registry(data);
  // Three writes leave two entries, because the first two share a key.
  EXPECT_EQ(doc["projects"].size(), 2u);
  EXPECT_TRUE(fs::exists(data / "project-runtime/guides/fabdc42ebabc9968.md"));
}

TEST(RuntimeArtifacts, RegistryMergeCases) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> projects_after;
    // True where the top level was an object holding "extra", even if "projects" itself had to be
    // replaced.
    bool keeps_extra;
  };
  // The second text lacks its last closing brace, so "/other" is lost with it. In the last case
  // only "projects" is reset.
  std::vector<Case> cases = {
      {"keeps other entries and members",
       R"({"projects":{"/other":{"command":"x"}},"extra":{"b":1,"a":2}})",
       {"/home/user/demo", "/other"},
       true},
      {"invalid JSON", R"({"projects":{"/other":{}})", {"/home/user/demo"}, false},
      {"array at the top", R"([{"projects":{"/other":{}}}])", {"/home/user/demo"}, false},
      {"projects not an object", R"({"projects":["/other"],"extra":1})", {"/home/user/demo"}, true},
  };
  for (const auto& c : cases) {
    TempDir data;
    data.write("project-runtime/registry.json", c.before);
    ASSERT_TRUE(persist_runtime_artifacts_in(data.path(), "/home/user/demo", recipe(), inspection())) << c.name;
    auto doc = registry(data);
    std::vector<std::string> projects;
    for (auto& [k, _] : doc["projects"].items()) projects.push_back(k);
    EXPECT_EQ(projects, c.projects_after) << c.name;
    EXPECT_EQ(doc.contains("extra"), c.keeps_extra) << c.name;
    // The last case has the number 1 as "extra", so the key order is checked only for the object.
    if (c.keeps_extra && doc["extra"].is_object()) {
      EXPECT_EQ(doc["extra"].dump(), R"({"a":2,"b":1})") << c.name;
    }
  }
}

TEST(RuntimeArtifacts, ConcurrentWritersKeepEveryEntry) {
  TempDir data;
  auto writer = [&](char who) {
    for (int i = 0; i < 100; ++i) {
      // The letter and the number make each directory unique, so 2 times 100 writes must give 200
      // entries.
      auto dir = std::string("/project-") + who + "-" + std::to_string(i);
      ASSERT_TRUE(persist_runtime_artifacts_in(data.path(), dir, recipe(), inspection()));
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  auto doc = registry(data);
  EXPECT_EQ(doc["projects"].size(), 200u);
  std::size_t files = 0;
  // The iterator does not descend, so the guides folder counts as 0 and registry.json as 1.
  for (auto& e : fs::directory_iterator(data / "project-runtime")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(RuntimeArtifacts, FailuresAreReported) {
  TempDir data;
  // A regular file with the folder's name makes creating the directory fail.
  data.write("project-runtime", "a file where the folder belongs");
  EXPECT_FALSE(persist_runtime_artifacts_in(data.path(), "/x", recipe(), inspection()));
  EXPECT_FALSE(persist_runtime_artifacts_in("", "/x", recipe(), inspection()));
}

}  // namespace
}  // namespace halvi::project
