/*
 * Drives stage, save, commit and recovery over real files and compares what the store, its pending
 * copy and its last-good copy hold afterwards. A table runs recovery from combinations of present,
 * absent, empty and broken files; the other tests walk the sequence and stop it at chosen points,
 * as a crash or failed save would. The last two cover a directory the user may not write in and a
 * store reached through a symbolic link. The rule behind them is that the old content stays in one
 * of the three files until a valid new store replaces it.
 */
#include "persistence/store_protocol.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "persistence/kv_store.hpp"
#include "persistence/testing/temp_dir.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Opt = std::optional<std::string>;

const Opt NONE = std::nullopt;

// A snapshot of the three files. An absent file (nullopt) and an empty one ("") are different
// states: recovery accepts a missing store but treats an empty one as corrupt.
struct Files {
  Opt store, pending, last_good;
  bool operator==(const Files&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Files& f) {
  auto show = [](const Opt& o) { return o ? "'" + *o + "'" : std::string("-"); };
  return os << "{S " << show(f.store) << ", P " << show(f.pending) << ", L " << show(f.last_good) << "}";
}

// Absent content writes nothing and deletes nothing, so lay_out() yields the exact state only in a
// directory without earlier store files.
void put(const std::filesystem::path& p, const Opt& content) {
  if (content) write_file(p, *content);
}

Files files_of(const TempDir& dir, const std::string& n = "s.dat") {
  return {read_file(dir / n), read_file(dir / ("." + n + ".pending")), read_file(dir / ("." + n + ".last-good"))};
}

void lay_out(const TempDir& dir, const Files& f, const std::string& n = "s.dat") {
  put(dir / n, f.store);
  put(dir / ("." + n + ".pending"), f.pending);
  put(dir / ("." + n + ".last-good"), f.last_good);
}

// Contents of the recovery table.
const Opt SV = "{\"s\":1}", SI = "{\"s\":", PV = "{\"p\":1}", MARK = "{}", LV = "{\"l\":1}", LI = "[", EMPTY = "";
// OK is the empty string, which the table reads as success; the other two are matched as prefixes,
// since BAD_COPY is followed by the parser's own message.
const std::string OK = "", CORRUPT = "Persisted store is corrupt and no recovery copy is available",
                  BAD_COPY = "Persisted store recovery copy is invalid: ";

TEST(RecoverStore, StateTable) {
  struct Row {
    Files before;
    Files after;
    std::string error;  // prefix; empty = success
  };
  // Take {SI, PV, LV}: the store is torn, so pending is renamed onto it, reads as valid, and
  // last-good stays: {PV, NONE, LV}. With {SV, PV, LV} the store is valid, so pending replaces
  // last-good and LV is gone: {SV, NONE, PV}. With {SI, NONE, LI} the broken copy is moved before
  // it is checked, so LI ends up as the store and the call fails.
  const Row rows[] = {
      // No pending copy: only an invalid store file is acted on.
      {{NONE, NONE, NONE}, {NONE, NONE, NONE}, OK},
      {{NONE, NONE, LV}, {NONE, NONE, LV}, OK},
      {{NONE, NONE, LI}, {NONE, NONE, LI}, OK},
      {{SV, NONE, NONE}, {SV, NONE, NONE}, OK},
      {{SV, NONE, LV}, {SV, NONE, LV}, OK},
      {{SV, NONE, LI}, {SV, NONE, LI}, OK},
      {{SI, NONE, NONE}, {SI, NONE, NONE}, CORRUPT},
      {{SI, NONE, LV}, {LV, NONE, NONE}, OK},
      {{SI, NONE, LI}, {LI, NONE, NONE}, BAD_COPY},
      {{EMPTY, NONE, NONE}, {EMPTY, NONE, NONE}, CORRUPT},
      {{EMPTY, NONE, LV}, {LV, NONE, NONE}, OK},
      {{EMPTY, NONE, LI}, {LI, NONE, NONE}, BAD_COPY},
      // A valid pending copy: a valid store file means the save finished.
      {{NONE, PV, NONE}, {PV, NONE, NONE}, OK},
      {{NONE, PV, LV}, {PV, NONE, LV}, OK},
      {{NONE, PV, LI}, {PV, NONE, LI}, OK},
      {{SV, PV, NONE}, {SV, NONE, PV}, OK},
      {{SV, PV, LV}, {SV, NONE, PV}, OK},
      {{SV, PV, LI}, {SV, NONE, PV}, OK},
      {{SI, PV, NONE}, {PV, NONE, NONE}, OK},
      {{SI, PV, LV}, {PV, NONE, LV}, OK},
      {{SI, PV, LI}, {PV, NONE, LI}, OK},
      {{EMPTY, PV, NONE}, {PV, NONE, NONE}, OK},
      {{EMPTY, PV, LV}, {PV, NONE, LV}, OK},
      {{EMPTY, PV, LI}, {PV, NONE, LI}, OK},
      // The "{}" marker of a first save.
      {{NONE, MARK, NONE}, {MARK, NONE, NONE}, OK},
      {{NONE, MARK, LV}, {MARK, NONE, LV}, OK},
      {{NONE, MARK, LI}, {MARK, NONE, LI}, OK},
      {{SV, MARK, NONE}, {SV, NONE, MARK}, OK},
      {{SV, MARK, LV}, {SV, NONE, MARK}, OK},
      {{SV, MARK, LI}, {SV, NONE, MARK}, OK},
      {{SI, MARK, NONE}, {MARK, NONE, NONE}, OK},
      {{SI, MARK, LV}, {MARK, NONE, LV}, OK},
      {{SI, MARK, LI}, {MARK, NONE, LI}, OK},
      {{EMPTY, MARK, NONE}, {MARK, NONE, NONE}, OK},
      {{EMPTY, MARK, LV}, {MARK, NONE, LV}, OK},
      {{EMPTY, MARK, LI}, {MARK, NONE, LI}, OK},
      // An empty pending copy (an empty store file was staged): it comes
      // back and, being invalid, is then replaced by the last-good copy.
      {{NONE, EMPTY, NONE}, {EMPTY, NONE, NONE}, CORRUPT},
      {{NONE, EMPTY, LV}, {LV, NONE, NONE}, OK},
      {{NONE, EMPTY, LI}, {LI, NONE, NONE}, BAD_COPY},
      {{SV, EMPTY, NONE}, {SV, NONE, EMPTY}, OK},
      {{SV, EMPTY, LV}, {SV, NONE, EMPTY}, OK},
      {{SV, EMPTY, LI}, {SV, NONE, EMPTY}, OK},
      {{SI, EMPTY, NONE}, {EMPTY, NONE, NONE}, CORRUPT},
      {{SI, EMPTY, LV}, {LV, NONE, NONE}, OK},
      {{SI, EMPTY, LI}, {LI, NONE, NONE}, BAD_COPY},
      {{EMPTY, EMPTY, NONE}, {EMPTY, NONE, NONE}, CORRUPT},
      {{EMPTY, EMPTY, LV}, {LV, NONE, NONE}, OK},
      {{EMPTY, EMPTY, LI}, {LI, NONE, NONE}, BAD_COPY},
  };
  for (const auto& row : rows) {
    TempDir dir;
    lay_out(dir, row.before);
    auto r = recover_store_file(dir.path(), "s.dat");
    EXPECT_EQ(files_of(dir), row.after) << "before " << row.before;
    if (row.error.empty()) {
      EXPECT_TRUE(r) << "before " << row.before << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << "before " << row.before;
      EXPECT_TRUE(r.error().starts_with(row.error)) << "before " << row.before << ": " << r.error();
    }
  }
}

TEST(RecoverStore, CreatesTheDataDirectoryWhenNothingExists) {
  TempDir dir;
  auto data = dir / "deep" / "data";
  ASSERT_TRUE(recover_store_file(data, "s.dat"));
  EXPECT_TRUE(std::filesystem::is_directory(data));
}

// Recovery renames the last-good copy onto the store instead of copying it, so one copy repairs
// one corruption. A new one appears only when a later commit or recovery rotates a pending copy.
TEST(RecoverStore, LastGoodIsMovedSoASecondCorruptionHasNoCopy) {
  TempDir dir;
  lay_out(dir, {SI, NONE, LV});
  ASSERT_TRUE(recover_store_file(dir.path(), "s.dat"));
  write_file(dir / "s.dat", "{broken");
  auto r = recover_store_file(dir.path(), "s.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CORRUPT);
}

// stage -> save (key-value store) -> commit, as the page does it.
Result<void> save(const TempDir& dir, const std::string& name, const Json& content) {
  // TRY leaves at the first failing step and no recovery runs here, unlike save_protected_store();
  // a failed save would leave the pending copy in place.
  TRY(stage_store_file(dir.path(), name));
  KvStore store(dir / name, content);
  TRY(store.save());
  return commit_store_file(dir.path(), name);
}

TEST(StoreProtocol, FirstSaveStagesTheEmptyMarker) {
  TempDir dir;
  ASSERT_TRUE(stage_store_file(dir.path(), "s.dat"));
  EXPECT_EQ(files_of(dir), (Files{NONE, MARK, NONE}));
  // The save never happens: recovery leaves an empty object.
  ASSERT_TRUE(recover_store_file(dir.path(), "s.dat"));
  EXPECT_EQ(files_of(dir), (Files{MARK, NONE, NONE}));
}

TEST(StoreProtocol, SaveKeepsTheOldContentAsLastGood) {
  TempDir dir;
  write_file(dir / "s.dat", *SV);
  ASSERT_TRUE(stage_store_file(dir.path(), "s.dat"));
  EXPECT_EQ(files_of(dir), (Files{NONE, SV, NONE}));
  KvStore store(dir / "s.dat", Json{{"n", 2}});
  ASSERT_TRUE(store.save());
  ASSERT_TRUE(commit_store_file(dir.path(), "s.dat"));
  EXPECT_EQ(files_of(dir), (Files{"{\"n\":2}", NONE, SV}));
  // A second commit finds no pending copy and changes nothing.
  ASSERT_TRUE(commit_store_file(dir.path(), "s.dat"));
  EXPECT_EQ(files_of(dir), (Files{"{\"n\":2}", NONE, SV}));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Two entries are the store and its last-good copy; a temporary file left by the save would make
  // a third.
  EXPECT_EQ(entries, 2u);
}

// Commit recovers by itself but returns the error of its own check, so the caller learns that the
// save failed although the old content is back.
TEST(StoreProtocol, CommitOfAnInvalidSavePutsTheOldContentBack) {
  TempDir dir;
  write_file(dir / "s.dat", *SV);
  ASSERT_TRUE(stage_store_file(dir.path(), "s.dat"));
  write_file(dir / "s.dat", "{\"half\":");
  auto r = commit_store_file(dir.path(), "s.dat");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Persisted store is not valid JSON: ")) << r.error();
  EXPECT_EQ(files_of(dir), (Files{SV, NONE, NONE}));
}

// With no new file the check fails on opening, and the recovery inside commit renames the pending
// copy back.
TEST(StoreProtocol, CommitWithoutASavedFileReportsItAndRestores) {
  TempDir dir;
  write_file(dir / "s.dat", *SV);
  ASSERT_TRUE(stage_store_file(dir.path(), "s.dat"));
  auto r = commit_store_file(dir.path(), "s.dat");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open persisted store: ")) << r.error();
  EXPECT_EQ(files_of(dir), (Files{SV, NONE, NONE}));
}

// Two moves lead to this result: recovery first puts SV back over the torn store, then staging
// moves it aside again. Staging without recovery would rename the torn file over the only good
// copy.
TEST(StoreProtocol, StageAfterAnInterruptedSaveRecoversFirst) {
  TempDir dir;
  // A save broke off: pending holds the old content, the store is torn.
  lay_out(dir, {"{\"torn\":", SV, NONE});
  ASSERT_TRUE(stage_store_file(dir.path(), "s.dat"));
  EXPECT_EQ(files_of(dir), (Files{NONE, SV, NONE}));
}

// Recovery has already renamed the empty pending copy onto the store when it finds no last-good
// copy. Stage then stops before its own rename, so the empty file stays where recovery put it.
TEST(StoreProtocol, StageAnswersRecoveryErrorsAndMovesNothing) {
  TempDir dir;
  lay_out(dir, {NONE, EMPTY, NONE});
  auto r = stage_store_file(dir.path(), "s.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CORRUPT);
  EXPECT_EQ(files_of(dir), (Files{EMPTY, NONE, NONE}));
}

TEST(StoreProtocol, RepeatedSavesRoundTripThroughTheKeyValueStore) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(save(dir, "s.dat", Json{{"i", i}, {"text", "é\"\n"}}));
  auto loaded = KvStore::load(dir / "s.dat");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->get("i"), Json(2));
  EXPECT_EQ((*loaded)->get("text"), Json("é\"\n"));
  // Last-good is one save behind: the save of i=2 stages the file holding i=1 and commit turns it
  // into last-good. After the first save it held the "{}" marker.
  EXPECT_EQ(read_file(dir / ".s.dat.last-good"), "{\"i\":1,\"text\":\"é\\\"\\n\"}");
}

// Runs `step` as a user whose directory rights count: as root in a forked
// child that drops to "nobody" (root ignores directory permissions). The
// answer is the step's error text, empty on success.
std::string unprivileged(const std::function<Result<void>()>& step) {
  auto text = [](const Result<void>& r) { return r ? std::string() : r.error(); };
  if (::geteuid() != 0) return text(step());
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Groups and group id go first, because after setuid() the process no longer has the right to
    // change them. The child leaves through _exit() so that it runs neither the remaining tests
    // nor the parent's cleanup.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string answer = text(step());
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  // The loop ends when no write end is open, so the parent has to close its own first. Reading
  // before waitpid() also keeps a long answer from blocking the child on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child could not drop privileges";
  return answer;
}

TEST(StoreProtocol, UnwritableDirectoryNamesTheMissingPermission) {
  TempDir top;
  // "nobody" must reach the directory and own it, so that 0500 binds it.
  std::filesystem::permissions(top.path(), std::filesystem::perms(0711));
  auto dir = top / "d";
  std::filesystem::create_directory(dir);
  write_file(dir / "s.dat", *SV);
  if (::geteuid() == 0) {
    // Mode 0500 takes write permission from the owner, so the user that runs the step has to own
    // the directory.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "s.dat").c_str(), 65534, 65534), 0);
  }
  std::filesystem::permissions(dir, std::filesystem::perms(0500));
  auto error = unprivileged([&] { return stage_store_file(dir, "s.dat"); });
  // Write permission comes back before the checks, since without it an ordinary user could not
  // remove the files in the directory.
  std::filesystem::permissions(dir, std::filesystem::perms(0700));
  // This wording comes from explain_save_failure(), not from stage()'s own message about the
  // failed rename. The store must still be in place, with no pending copy beside it.
  EXPECT_EQ(error, "Failed to save the store: the data folder does not allow this user to write in it");
  EXPECT_EQ(read_file(dir / "s.dat"), SV);
  EXPECT_FALSE(std::filesystem::exists(dir / ".s.dat.pending"));
}

TEST(StoreProtocol, StoreBehindASymbolicLinkSavesIntoItsTarget) {
  // The page opens the store by its name; the registry loads the target.
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "real.dat", *SV);
  // The target is relative, so it resolves against the link's own directory, not the working
  // directory.
  std::filesystem::create_symlink("elsewhere/real.dat", dir / "s.dat");
  StoreRegistry reg;
  auto store = reg.open(dir / "s.dat");
  ASSERT_TRUE(store) << store.error();
  for (int i = 1; i <= 2; ++i) {
    (*store)->set("n", i);
    // Staging renames real.dat away and leaves the link dangling until the save. Commit still
    // finds the right place because resolve_links() looks at the link itself and does not need its
    // target to exist.
    ASSERT_TRUE(stage_store_file(dir.path(), "s.dat"));
    ASSERT_TRUE((*store)->save());
    auto committed = commit_store_file(dir.path(), "s.dat");
    ASSERT_TRUE(committed) << committed.error();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "s.dat"));
  EXPECT_EQ(read_file(dir / "s.dat"), R"({"s":1,"n":2})");
  // The side copies lie beside the target and carry its name, not the link's. The second save
  // staged the content of the first, hence n is 1 here and 2 in the store.
  EXPECT_EQ(read_file(dir / "elsewhere" / ".real.dat.last-good"), R"({"s":1,"n":1})");
  // Looking the store up by the link's path must still give the same object after two saves, or a
  // second copy in memory could overwrite the first one's changes.
  EXPECT_EQ(reg.find(dir / "s.dat"), *store);
}

}  // namespace
}  // namespace halvi::persistence
