/*
 * Pins the record formats and log rules without starting a process: the exact JSON text with its
 * key order, the entry limit, the byte cap per message, and which entries the recent_* selectors
 * return. The logs are built through append_runtime_log, so cap and limit apply to the test data
 * too.
 */
#include "project/runtime_records.hpp"

#include <gtest/gtest.h>

namespace halvi::project {
namespace {

using Level = ProjectRuntimeLogLevel;

TEST(RuntimeRecords, JsonHasEveryKeyInOrder) {
  // A default status shows that unset optionals are written as null, not left out.
  ProjectRuntimeStatus s;
  s.directory = "/p";
  EXPECT_EQ(
      Json(s).dump(),
      R"({"phase":"idle","directory":"/p","command":null,"previewUrl":null,"strategy":null,"message":null,"logs":[]})");
  s = running_status("/p", "npm run dev", "package-json:dev", "http://localhost:5173", "m");
  // Appended as child output, yet the expected JSON carries just level and message: child_output
  // stays inside the host.
  append_runtime_log(s.logs, Level::Repair, "r", LogSource::Child);
  EXPECT_EQ(Json(s).dump(),
            R"({"phase":"running","directory":"/p","command":"npm run dev","previewUrl":"http://localhost:5173",)"
            R"("strategy":"package-json:dev","message":"m","logs":[{"level":"repair","message":"r"}]})");
  ProjectHandoffResult h{
      "/p", "/p/交付文件", "/p/交付文件/README.md", {"a"}, {}, "m", ProjectHandoffState::NeedsAttention};
  EXPECT_EQ(Json(h).dump(), R"({"directory":"/p","handoffFolder":"/p/交付文件","summaryPath":"/p/交付文件/README.md",)"
                            R"("createdFiles":["a"],"missingItems":[],"message":"m","state":"needs_attention"})");
  for (auto [phase, text] :
       std::vector<std::pair<ProjectRuntimePhase, const char*>>{{ProjectRuntimePhase::Starting, "starting"},
                                                                {ProjectRuntimePhase::Failed, "failed"},
                                                                {ProjectRuntimePhase::Unavailable, "unavailable"}})
    EXPECT_EQ(Json(phase), text);
}

TEST(RuntimeRecords, LogLimitKeepsTheNewest) {
  std::vector<ProjectRuntimeLogEntry> logs;
  // The 161st append pushes out "1", so "2" is the oldest left.
  for (int i = 1; i <= 161; ++i) append_runtime_log(logs, Level::Info, std::to_string(i));
  ASSERT_EQ(logs.size(), 160u);
  EXPECT_EQ(logs.front().message, "2");
  // 400 appended with 160 kept leaves 241 to 400, and the last twelve of those start at 389.
  for (int i = 162; i <= 400; ++i) append_runtime_log(logs, Level::Info, std::to_string(i));
  EXPECT_EQ(logs.front().message, "241");
  EXPECT_EQ(logs.back().message, "400");
  auto recent = recent_log_messages(logs);
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent.front(), "389");
  EXPECT_EQ(recent.back(), "400");
}

TEST(RuntimeRecords, EntriesAreCappedAtACharacterBoundary) {
  std::vector<ProjectRuntimeLogEntry> logs;
  std::string huge;
  for (int i = 0; i < 3000; ++i) huge += "错";  // 9000 bytes
  append_runtime_log(logs, Level::Info, huge);
  const auto& m = logs.back().message;
  EXPECT_LE(m.size(), RUNTIME_LOG_ENTRY_MAX_BYTES);
  EXPECT_TRUE(m.ends_with(RUNTIME_LOG_TRUNCATED_MARK));
  // Each character takes 3 bytes, so a remainder would mean one was split; here 4092 bytes are
  // kept and the mark makes 4095.
  EXPECT_EQ((m.size() - RUNTIME_LOG_TRUNCATED_MARK.size()) % 3, 0u);
  append_runtime_log(logs, Level::Info, std::string(RUNTIME_LOG_ENTRY_MAX_BYTES, 'x'));
  EXPECT_EQ(logs.back().message.size(), RUNTIME_LOG_ENTRY_MAX_BYTES) << "at the cap nothing is cut";
}

TEST(RuntimeRecords, RecentOutputSelections) {
  std::vector<ProjectRuntimeLogEntry> logs;
  // None of these levels counts as output for recent_runtime_output, hence the empty result.
  for (auto level : {Level::Command, Level::Success, Level::Repair}) append_runtime_log(logs, level, "x");
  EXPECT_TRUE(recent_runtime_output(logs).empty());
  append_runtime_log(logs, Level::Info, "a");
  append_runtime_log(logs, Level::Warning, "b");
  append_runtime_log(logs, Level::Success, "skip");
  // The level filter ignores who printed a line and the child filter ignores the level, so "c" and
  // "d" appear in both results while "e" appears in one.
  append_runtime_log(logs, Level::Error, "c", LogSource::Child);
  append_runtime_log(logs, Level::Info, "d", LogSource::Child);
  append_runtime_log(logs, Level::Error, "e");
  EXPECT_EQ(recent_runtime_output(logs), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(recent_child_output(logs), (std::vector<std::string>{"c", "d"}));
}

}  // namespace
}  // namespace halvi::project
