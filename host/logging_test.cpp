/*
 * Checks the host's logging from the filter outwards: directive parsing and level decisions,
 * pruning by age, file naming, the bounded queue, then a whole logger and the process-wide start.
 * The filter, name and prune checks call their functions directly. The logger checks send records
 * to a temporary console and file and compare the two texts. The start checks capture standard
 * error, release the guard so the queued lines reach the file, and only then read it. Times and
 * directories are made per check, but environment variables and the installed sink belong to the
 * process, so the start checks depend on running one per process.
 */
#include "host/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <regex>

#include "host/testdata/test_support.hpp"

namespace halvi::logging {
namespace {

using log::Level;
using testing::TempDir;

// Targets match as plain string prefixes, not by "::" segments: "sidecar_events" is shown through
// the directive for "sidecar". An empty target matches no named directive, so the default hides
// it.
TEST(LogFilter, DirectivesJudgeByTheLongestMatchingTarget) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool shown;
  };
  // With "halvi_lib=warn,halvi_lib::cli=debug", target "halvi_lib::cli" matches both and the
  // longer one lets Debug through, while "halvi_lib::windows" matches only the first and loses
  // Info. The swapped order must give the same answer. The last two rows fix that spaces, letter
  // case and a trailing comma are tolerated, and that a bare target means Trace.
  const Case cases[] = {
      {DEFAULT_FILTER, "halvi_lib", Level::Info, true},
      {DEFAULT_FILTER, "halvi_lib", Level::Debug, false},
      {DEFAULT_FILTER, "halvi_lib::cli", Level::Warn, true},
      {DEFAULT_FILTER, "halvi_desktop", Level::Error, true},
      {DEFAULT_FILTER, "sidecar", Level::Info, true},
      {DEFAULT_FILTER, "sidecar_events", Level::Info, true},
      {DEFAULT_FILTER, "asio", Level::Error, false},
      {DEFAULT_FILTER, "", Level::Error, false},
      {"debug", "webkit", Level::Debug, true},
      {"debug", "webkit", Level::Trace, false},
      {"halvi_lib=warn,halvi_lib::cli=debug", "halvi_lib::cli", Level::Debug, true},
      {"halvi_lib=warn,halvi_lib::cli=debug", "halvi_lib::windows", Level::Info, false},
      {"halvi_lib::cli=debug,halvi_lib=warn", "halvi_lib::cli", Level::Debug, true},
      {"info,halvi_lib=off", "halvi_lib::cli", Level::Error, false},
      {"info,halvi_lib=off", "other", Level::Info, true},
      {" halvi_lib = TRACE , ", "halvi_lib", Level::Trace, true},
      {"halvi_lib", "halvi_lib", Level::Trace, true},
  };
  for (auto& c : cases) {
    // A failed parse must stop here, because the next check dereferences the result.
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives << ": " << f.error();
    EXPECT_EQ(f->enabled(c.level, c.target), c.shown) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, UnparsableOrUnsetVariableFallsBackToTheDefault) {
  // Text with no directive in it, such as "" or " , ", is an error rather than a filter that shows
  // nothing; otherwise an empty variable would silence the log.
  for (const char* bad : {"halvi_lib=verbose", "=info", "a=b=c", "x[span]=debug", "", " , "})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* value : {(const char*)nullptr, "halvi_lib=verbose", ""}) {
    auto f = Filter::choose(value);
    EXPECT_TRUE(f.enabled(Level::Info, "halvi_lib::cli"));
    EXPECT_FALSE(f.enabled(Level::Debug, "halvi_lib"));
    EXPECT_FALSE(f.enabled(Level::Error, "asio"));
  }
  // The counterpart: a value that parses replaces the default entirely, so "asio", hidden above,
  // is now shown.
  auto debug = Filter::choose("debug");
  EXPECT_TRUE(debug.enabled(Level::Debug, "asio"));
}

// The lowest level shown for a target, "-" for none.
std::string lowest_shown(const Filter& f, std::string_view target) {
  // Ordered from the most talkative level to the most severe, since the loop returns the first one
  // enabled. Reordering would make it report a level that is not the lowest.
  static constexpr std::pair<Level, const char*> LEVELS[] = {
      {Level::Trace, "trace"}, {Level::Debug, "debug"}, {Level::Info, "info"},
      {Level::Warn, "warn"},   {Level::Error, "error"},
  };
  for (auto [level, name] : LEVELS)
    if (f.enabled(level, target)) return name;
  return "-";
}

// Each row gives the lowest level shown for four targets, so one row tells both what a directive
// opens and what it leaves hidden.
TEST(LogFilter, EveryLevelNameAloneAndPerTargetAndUnknownOnesKeepTheDefault) {
  struct Case {
    const char* value;
    const char* lib;      // halvi_lib::cli
    const char* desktop;  // halvi_desktop
    const char* sidecar;  // sidecar
    const char* other;    // a library's target
    bool problem;         // rejected, with a reason, for the default
  };
  // A name without "=" is read as a level first, then as a target: "halvi" is accepted because it
  // prefixes two known roots, while "warnin" is neither and rejects the filter. Numbers are levels
  // too, and by these rows 4 shows more than 2. "debug,webkit=debug" fails although "debug" alone
  // would show webkit, because a named target must belong to the host.
  const Case cases[] = {
      {"warning", "warn", "warn", "warn", "warn", false},
      {"WARN", "warn", "warn", "warn", "warn", false},
      {"err", "error", "error", "error", "error", false},
      {"error", "error", "error", "error", "error", false},
      // The host has no level above error: nothing of it passes.
      {"critical", "-", "-", "-", "-", false},
      {"off", "-", "-", "-", "-", false},
      {"trace", "trace", "trace", "trace", "trace", false},
      {"halvi_lib=warning", "warn", "-", "-", "-", false},
      {"halvi_lib=err,sidecar=debug", "error", "-", "debug", "-", false},
      {"warning,halvi_lib::cli=trace,halvi_desktop=off", "trace", "-", "warn", "warn", false},
      {"info,halvi_lib=critical", "-", "info", "info", "info", false},
      {"2,halvi_desktop=4", "warn", "debug", "warn", "warn", false},
      {"halvi", "trace", "trace", "-", "-", false},
      {"halvi_lib=verbose", "info", "info", "info", "-", true},
      {"warnin", "info", "info", "info", "-", true},
      {"halvi_lbi=debug", "info", "info", "info", "-", true},
      {"debug,webkit=debug", "info", "info", "info", "-", true},
      {"halvi_lib=warning,halvi_desktop=loud", "info", "info", "info", "-", true},
  };
  for (auto& c : cases) {
    // Made anew for each row, so a reason left by an earlier rejection cannot pass for this one's.
    std::string problem;
    Filter f = Filter::choose(c.value, &problem);
    EXPECT_EQ(lowest_shown(f, "halvi_lib::cli"), c.lib) << c.value;
    EXPECT_EQ(lowest_shown(f, "halvi_desktop"), c.desktop) << c.value;
    EXPECT_EQ(lowest_shown(f, "sidecar"), c.sidecar) << c.value;
    EXPECT_EQ(lowest_shown(f, "gtk"), c.other) << c.value;
    EXPECT_EQ(!problem.empty(), c.problem) << c.value << ": " << problem;
  }
  std::string problem;
  Filter::choose("halvi_lib=verbose", &problem);
  EXPECT_EQ(problem, "unknown level: verbose");
  // The same string is reused on purpose: the exact comparison shows that a new reason replaces
  // the old one instead of being appended.
  Filter::choose("halvi_lbi=debug", &problem);
  EXPECT_EQ(problem, "unknown target: halvi_lbi");
}

// Sets the entry's own time: without AT_SYMLINK_NOFOLLOW a link's target would be changed and the
// link cases below would prove nothing. An assertion failing here only leaves this helper, not the
// calling test.
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first element is the access time, the second the modification time. A count of
  // 1'500'000'000 ns splits into 1 s and 500'000'000 ns. The remainder must not be negative, so
  // times before 1970 do not fit.
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(LogPrune, RemovesEntriesOlderThanTheCutoffByTheirOwnTime) {
  using namespace std::chrono;
  TempDir dir, outside;
  const auto now = system_clock::now();
  const auto days = [&](int n) { return now - hours(24 * n); };
  // The age is set after the write, because writing would bring the modification time back to now.
  auto file = [&](const std::string& name, int age_days) {
    testing::write_file(dir / name, "x");
    set_mtime(dir / name, days(age_days));
  };
  // Eight days is past the seven-day limit, and the name does not look like a log: pruning goes by
  // age alone.
  file("notes.txt", 8);
  file("halvi-desktop_old.log", 30);
  file("halvi-desktop_recent.log", 6);
  std::filesystem::create_directory(dir / "old-subdir");
  // Far older than the limit, yet it must survive because directories are exempt.
  set_mtime(dir / "old-subdir", days(40));
  // An old link to a fresh file goes as a link; the target stays.
  testing::write_file(outside / "fresh-target", "keep");
  std::filesystem::create_symlink(outside / "fresh-target", dir / "old-link");
  set_mtime(dir / "old-link", days(9));
  // A fresh link to an old file stays.
  testing::write_file(outside / "old-target", "keep");
  set_mtime(outside / "old-target", days(50));
  // The link's own time is now, so the 50-day-old target must not decide its fate.
  std::filesystem::create_symlink(outside / "old-target", dir / "fresh-link");

  // The cutoff comes from the same instant as the ages, so the 6 and 8 day entries lie a full day
  // either side of it.
  prune_log_dir(dir.path(), now - RETENTION);

  // Directory iteration has no fixed order; a set makes the comparison independent of it.
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"halvi-desktop_recent.log", "old-subdir", "fresh-link"}));
  EXPECT_TRUE(std::filesystem::exists(outside / "fresh-target"));
  EXPECT_TRUE(std::filesystem::exists(outside / "old-target"));
  prune_log_dir(dir / "missing", now);  // an unlistable directory is skipped
}

TEST(LogFileName, UsesLocalStartTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm tm{};
  // Months count from 0 and years from 1900, so 11 and 126 mean December 2026.
  tm.tm_sec = 9, tm.tm_min = 5, tm.tm_hour = 18, tm.tm_mday = 14, tm.tm_mon = 11, tm.tm_year = 126;
  // timegm reads the fields as UTC, which agrees with local time only because TZ was set to UTC
  // above. The extra 700 ms must be cut off, not rounded: the name still ends in 09.
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(700);
  EXPECT_EQ(log_file_name(t), "halvi-desktop_2026-12-14_18-05-09.log");
}

TEST(DropNewQueue, AFullQueueDropsNewRecordsWithoutBlocking) {
  // Everything the callback captures is declared before the queue, so it outlives the writer
  // thread that the queue's destructor joins.
  std::mutex m;
  std::condition_variable cv;
  bool writing = false, release = false;
  std::vector<std::string> written;
  // Runs on the writer thread and holds it inside the first write until released, which lets the
  // queue be filled without a race.
  DropNewQueue q(3, [&](std::string_view line) {
    std::unique_lock lock(m);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    written.emplace_back(line);
  });
  ASSERT_TRUE(q.try_push("first"));
  {
    std::unique_lock lock(m);
    // Waits until "first" has left the queue. Were it still queued, it would take one of the three
    // places and "c" would be dropped.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return writing; }));
  }
  // The writer is stuck on "first"; the queue holds three more.
  EXPECT_TRUE(q.try_push("a"));
  EXPECT_TRUE(q.try_push("b"));
  EXPECT_TRUE(q.try_push("c"));
  EXPECT_FALSE(q.try_push("dropped-1"));
  EXPECT_FALSE(q.try_push("dropped-2"));
  EXPECT_EQ(q.dropped(), 2u);
  {
    std::lock_guard lock(m);
    // Set under the mutex, so the writer cannot test the condition, miss the change and then sleep
    // through the notification.
    release = true;
  }
  cv.notify_all();
  // The join inside also makes it sound to read the written lines below without the lock.
  q.stop();  // drains what was queued
  EXPECT_EQ(written, (std::vector<std::string>{"first", "a", "b", "c"}));
  EXPECT_FALSE(q.try_push("after stop"));
}

struct LoggerRun {
  std::string console, file;
};

// Runs the records through one logger and returns both outputs. The default filter is chosen with
// a null value, so the caller's environment has no influence.
LoggerRun run_logger(bool colour, const std::vector<log::Record>& records) {
  TempDir dir;
  std::FILE* console = std::tmpfile();
  UniqueFd fd(::open((dir / "f.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  {
    // The inner scope ends the logger before the console stream is rewound and closed, as the
    // logger keeps using that stream. The file descriptor is handed over and is no longer owned
    // here.
    Logger logger({.filter = Filter::choose(nullptr), .colour = colour, .console = console, .file = std::move(fd)});
    for (auto& r : records) logger.write(r);
    logger.stop_file();
  }
  std::fflush(console);
  std::rewind(console);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, console)) > 0;) out.append(buf, n);
  std::fclose(console);
  return {out, testing::file_text(dir / "f.log")};
}

// Two of the four pass the default filter: the second is below Info and the third has no matching
// directive. The last carries raw escape bytes and a span.
const std::vector<log::Record> RECORDS = {
    {Level::Info, "halvi_lib::cli", "Installed command-line copy", {{"path", "/home/u/.halvi/bin/halvi"}}, ""},
    {Level::Debug, "halvi_lib", "hidden by the default filter", {}, ""},
    {Level::Warn, "asio", "hidden: not our target", {}, ""},
    {Level::Info, "sidecar", "listening \x1b[31mred\x1b[0m", {}, "sidecar"},
};

TEST(LogLayout, LayoutFilterAndColour) {
  auto coloured = run_logger(true, RECORDS);
  auto plain = run_logger(false, RECORDS);

  // The whole text must match, so a hidden record that slipped through would fail it too. The span
  // comes before the target, hence "sidecar: sidecar:", and each escape byte appears as the four
  // characters \x1b.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO halvi_lib::cli: Installed command-line copy )"
      R"(path=/home/u/\.halvi/bin/halvi\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO sidecar: sidecar: listening \\x1b\[31mred\\x1b\[0m\n)");
  EXPECT_TRUE(std::regex_match(plain.file, line)) << plain.file;
  EXPECT_TRUE(std::regex_match(plain.console, line)) << plain.console;
  EXPECT_TRUE(std::regex_match(coloured.file, line)) << coloured.file;  // the file never has colour codes
  EXPECT_NE(coloured.console.find("\x1b["), std::string::npos) << coloured.console;
  // With colour off, an escape byte could come only from the message itself, so this also proves
  // the escaping.
  EXPECT_EQ(plain.console.find('\x1b'), std::string::npos);
}

TEST(LogLayout, AConsoleOnlyRecordStaysOutOfTheFile) {
  auto run =
      run_logger(false, {{Level::Warn, "sidecar", "to both", {}, "sidecar"},
                         {Level::Warn, "sidecar", "past the budget", {}, "sidecar", log::Destination::ConsoleOnly}});
  EXPECT_NE(run.console.find("to both"), std::string::npos);
  EXPECT_NE(run.console.find("past the budget"), std::string::npos) << "standard error still gets it";
  EXPECT_NE(run.file.find("to both"), std::string::npos);
  EXPECT_EQ(run.file.find("past the budget"), std::string::npos) << run.file;
}

// start_logging installs the one process-wide sink: each test of it runs in
// its own process (tests are registered one by one).
struct StartLogging : ::testing::Test {
  // Declared before the directory path, whose initialiser uses it. Neither "app" nor "logs" exists
  // at first, so a start has to create both levels.
  TempDir root;
  std::filesystem::path dir = root / "app/logs";
  // Null removes NO_COLOR and any other text, even an empty one, sets it. The filter variable is
  // cleared as well, so the default filter applies.
  std::string run(const char* no_color) {
    if (no_color)
      ::setenv("NO_COLOR", no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    ::unsetenv(FILTER_VARIABLE);
    ::testing::internal::CaptureStderr();
    auto guard = start_logging(dir);
    EXPECT_TRUE(guard) << guard.error();
    log::info("halvi_lib", "Logging started", {{"dir", dir.string()}});
    log::debug("halvi_lib", "not shown");
    // The second start comes while the first guard is alive and must fail without disturbing the
    // first log.
    auto again = start_logging(dir);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error(), "logging already initialized");
    }
    { auto released = std::move(*guard); }
    // The guard was moved into a scope that has ended, so the file is fully written by the time
    // the caller reads it.
    return ::testing::internal::GetCapturedStderr();
  }
  // Finds the start's file without knowing its time-based name. The count is an expectation
  // because a function returning a value cannot use a fatal assertion; with no file it returns the
  // directory.
  std::filesystem::path only_file() {
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? dir : files[0];
  }
};

TEST_F(StartLogging, CreatesPrivateFilesAndHonoursNoColor) {
  std::string err = run("1");
  EXPECT_NE(err.find(" INFO halvi_lib: Logging started dir="), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find("not shown"), std::string::npos);

  auto file = only_file();
  EXPECT_TRUE(file.filename().string().starts_with("halvi-desktop_")) << file;
  std::string text = testing::file_text(file);
  EXPECT_NE(text.find(" INFO halvi_lib: Logging started dir="), std::string::npos) << text;
  // The mask leaves just the nine permission bits: the directory must be 0700 and the file 0600.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StartLogging, EmptyNoColorKeepsColourAndOldFilesArePruned) {
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "notes.txt", "old");
  // One day past the seven-day limit, so the coming start has to prune it.
  set_mtime(dir / "notes.txt", std::chrono::system_clock::now() - std::chrono::hours(24 * 8));
  std::string err = run("");
  EXPECT_NE(err.find("\x1b["), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.txt"));
  // Colour is on for this run, yet the file stays plain. The helper also confirms that the new log
  // is the sole entry left.
  EXPECT_EQ(testing::file_text(only_file()).find('\x1b'), std::string::npos);
}

TEST_F(StartLogging, UncreatableDirectoryIsTheFatalText) {
  testing::write_file(root / "file", "");
  // The parent is a regular file, so creating a directory beneath it fails with ENOTDIR, which is
  // 20 on Linux.
  auto guard = start_logging(root / "file/logs");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "failed to create log directory: Not a directory (os error 20)");
}

// Switched off or above error, the filter still lets the fatal line of a
// failed start through, to standard error and to the file. One start per
// process: each value is a test of its own.
struct FatalLine : StartLogging, ::testing::WithParamInterface<const char*> {};

TEST_P(FatalLine, PassesEveryFilter) {
  ::setenv(FILTER_VARIABLE, GetParam(), 1);
  ::setenv("NO_COLOR", "1", 1);
  ::testing::internal::CaptureStderr();
  // The fixture's run() is not used, since it would clear the filter variable that was just set.
  auto guard = start_logging(dir);
  ASSERT_TRUE(guard) << guard.error();
  // The control: same level and target as the fatal line but without the always flag, so its
  // absence shows that the filter really was in force.
  log::error("halvi_lib", "an ordinary error");
  log::write({.level = Level::Error,
              .target = "halvi_lib",
              .message = "failed to start",
              .fields = {},
              .span = {},
              .destination = log::Destination::Everywhere,
              .always = true});
  { auto released = std::move(*guard); }
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv(FILTER_VARIABLE);
  EXPECT_NE(err.find("ERROR halvi_lib: failed to start"), std::string::npos) << err;
  EXPECT_EQ(err.find("an ordinary error"), std::string::npos) << err;
  std::string file = testing::file_text(only_file());
  EXPECT_NE(file.find("ERROR halvi_lib: failed to start"), std::string::npos) << file;
  EXPECT_EQ(file.find("an ordinary error"), std::string::npos) << file;
}

// The three ways to hide an error of this target: everything off, a threshold above error, and the
// target alone switched off.
INSTANTIATE_TEST_SUITE_P(Filters, FatalLine, ::testing::Values("off", "critical", "halvi_lib=off"));

// An unknown name is said once, and the default filter applies.
TEST_F(StartLogging, AnUnknownFilterIsSaidOnceAndTheDefaultApplies) {
  ::setenv(FILTER_VARIABLE, "halvi_lib=warning,halvi_lib::cli=loud", 1);
  ::setenv("NO_COLOR", "1", 1);
  ::testing::internal::CaptureStderr();
  // The first directive is valid, but the unknown level in the second rejects the whole filter.
  auto guard = start_logging(dir);
  ASSERT_TRUE(guard) << guard.error();
  log::info("halvi_lib", "Logging started");
  { auto released = std::move(*guard); }
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv(FILTER_VARIABLE);
  const std::string said = "WARN halvi_lib: Ignoring SPDLOG_LEVEL, using the default filter";
  auto first = err.find(said);
  EXPECT_NE(first, std::string::npos) << err;
  // The search begins behind the first notice, because that notice contains the word itself.
  EXPECT_EQ(err.find("Ignoring", first + said.size()), std::string::npos) << err;
  // The reason found by the parser travels as a field of the warning.
  EXPECT_NE(err.find("error=unknown level: loud"), std::string::npos) << err;
  // The default's info line, which halvi_lib=warning would have hidden.
  EXPECT_NE(err.find(" INFO halvi_lib: Logging started"), std::string::npos) << err;
}

}  // namespace
}  // namespace halvi::logging
