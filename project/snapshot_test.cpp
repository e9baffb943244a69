/*
 * Checks the snapshot against git repositories built in a scratch folder, and in one table against
 * a shell script that stands in for git. A typical case builds a layout, calls take or snapshot,
 * then reads the outcome back with a separate git call rather than relying on the returned record
 * alone. Planted programs leave a marker file when they run, so a missing marker is the evidence
 * that they were not started. The plain git helper carries none of the snapshot's overrides, so
 * the order of planting and setup commits matters throughout. The last case goes through the
 * command registry and checks the JSON answers.
 */
#include "project/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include "platform/testing/test_loop.hpp"
#include "project/snapshot_commands.hpp"
#include "project/test_support.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Gives an empty string for a success, so comparing with an expected message fails cleanly instead
// of reading the error of a result that has none.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// A scratch folder with its own git identity: the user's git configuration
// and any repository around /tmp must not leak into the cases.
struct Snapshot : ::testing::Test {
  // Must stay declared before `root`: members are initialised in declaration order, and `root`
  // reads tmp.path().
  testing::TempDir tmp;
  fs::path root = tmp.path();
  ProcessEnvironment env;

  // Builds the whole environment the child processes see; nothing else is inherited from the test
  // run except PATH.
  void SetUp() override {
    fs::create_directories(root / "home");
    write_file(root / "home" / "gitconfig", "");
    const char* path = std::getenv("PATH");
    // The empty global file and GIT_CONFIG_NOSYSTEM leave only repository settings in force. The
    // ceiling ends git's upward search below `root`, so a plain folder there counts as "not a
    // repository" even if a parent of the temporary folder is one. USER supplies the identity that
    // snapshot commits are expected to carry.
    env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
           "HOME=" + (root / "home").string(),
           "GIT_CONFIG_GLOBAL=" + (root / "home" / "gitconfig").string(),
           "GIT_CONFIG_NOSYSTEM=1",
           "GIT_CEILING_DIRECTORIES=" + root.string(),
           "USER=tester"};
  }

  // For setup and reading back, where a failure is itself a test failure; calls that may fail use
  // run_git directly. The identity goes in front because git takes "-c" only before the
  // subcommand, and "setup" differs from "tester" so the two kinds of commit can be told apart.
  // After a failure the empty string lets the case carry on.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=setup", "-c", "user.email=setup@test"});
    auto out = run_git(dir, args, env);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
  }

  // Names the first branch explicitly, since git's default depends on its version and
  // configuration and the cases compare with "main".
  fs::path repo(const std::string& name = "repo") {
    auto dir = root / name;
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    return dir;
  }

  // Leaves a clean tree with two tracked files and exactly one commit, the baseline for counts and
  // for HEAD~1 checks.
  fs::path repo_with_commit(const std::string& name = "repo") {
    auto dir = repo(name);
    write_file(dir / "a.txt", "one\n");
    write_file(dir / "b.txt", "two\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "initial"});
    return dir;
  }

  // Runs with the fixture's environment. The default name "demo" is what the commit message
  // pattern looks for.
  Result<SnapshotResult> take(const fs::path& dir, std::optional<std::string> name = "demo") {
    return snapshot(dir, name, env);
  }
};

TEST_F(Snapshot, CleanRepositoryMakesNoCommit) {
  auto dir = repo_with_commit();
  auto head = git(dir, {"rev-parse", "HEAD"});
  auto r = take(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->commit, head);
  EXPECT_EQ(r->branch, "main");
  EXPECT_EQ(r->changed_files, 0u);
  EXPECT_FALSE(r->had_changes);
  // An equal HEAD and a count of one together rule out an empty commit.
  EXPECT_EQ(git(dir, {"rev-list", "--count", "HEAD"}), "1");
}

// With no commit yet, "rev-parse HEAD" fails and the snapshot turns that failure into an absent
// commit, while "branch --show-current" still names the unborn branch.
TEST_F(Snapshot, FreshRepositoryHasBranchButNoCommit) {
  auto dir = repo();
  auto r = take(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->commit, std::nullopt);
  EXPECT_EQ(r->branch, "main");
  EXPECT_EQ(r->changed_files, 0u);
}

TEST_F(Snapshot, CommitsNewModifiedAndDeletedFiles) {
  auto dir = repo_with_commit();
  auto before = git(dir, {"rev-parse", "HEAD"});
  write_file(dir / "a.txt", "changed\n");
  fs::remove(dir / "b.txt");
  write_file(dir / "sub" / "c.txt", "new\n");
  auto r = take(dir);
  ASSERT_TRUE(r) << r.error();
  // The count is of status lines, not files: a.txt modified, b.txt deleted, and the untracked
  // folder shown as the single line "sub/". Several new files in that folder would still add only
  // one.
  EXPECT_EQ(r->changed_files, 3u);
  EXPECT_TRUE(r->had_changes);
  ASSERT_TRUE(r->commit);
  EXPECT_NE(*r->commit, before);
  EXPECT_EQ(*r->commit, git(dir, {"rev-parse", "HEAD"}));
  // The old head as direct parent shows that all three changes went into one commit.
  EXPECT_EQ(git(dir, {"rev-parse", "HEAD~1"}), before);
  EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(dir, {"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt\nsub/c.txt");
  EXPECT_EQ(git(dir, {"show", "HEAD:a.txt"}), "changed");
  // Author and committer both come from USER, with "@local" appended for the address.
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}), "tester <tester@local>|tester <tester@local>");
  // The stamp is matched by shape only, so the case does not depend on the clock. regex_match
  // needs the whole text to fit, which works because the helper trims the line feed git adds at
  // the end.
  std::regex message(R"(存档 demo \d{4}-\d{2}-\d{2} \d{2}:\d{2})");
  EXPECT_TRUE(std::regex_match(git(dir, {"log", "-1", "--format=%B"}), message));
}

// A hostile repository: its configuration names programs that git would run
// during status and commit. None may run, and the snapshot still commits.
TEST_F(Snapshot, RunsNoProgramTheRepositoryConfigures) {
  auto dir = repo_with_commit();
  auto marks = root / "marks";
  fs::create_directories(marks);
  // Each script fails after leaving its mark, so a pre-commit hook that ran would also stop the
  // commit. The marks go outside the repository, where they cannot show up as changes, and the
  // execute permission is needed for git to consider a hook at all.
  auto planted = [&](const fs::path& path, const std::string& name) {
    write_file(path, "#!/bin/sh\ntouch '" + (marks / name).string() + "'\nexit 1\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  planted(root / "fsmonitor", "fsmonitor");
  planted(root / "gpg", "gpg");
  planted(dir / ".git" / "hooks" / "pre-commit", "pre-commit");
  planted(dir / ".git" / "hooks" / "commit-msg", "commit-msg");
  planted(dir / ".git" / "hooks" / "post-commit", "post-commit");
  git(dir, {"config", "core.fsmonitor", (root / "fsmonitor").string()});
  git(dir, {"config", "gpg.program", (root / "gpg").string()});
  // Makes a plain commit call the planted gpg program, so a finished commit depends on signing
  // being switched off as well.
  git(dir, {"config", "commit.gpgSign", "true"});
  auto before = git(dir, {"rev-parse", "HEAD"});
  write_file(dir / "a.txt", "changed\n");

  auto r = take(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->had_changes);
  EXPECT_EQ(git(dir, {"rev-parse", "HEAD~1"}), before);
  EXPECT_EQ(git(dir, {"show", "HEAD:a.txt"}), "changed");
  // Comparing the list of names, not just its size, makes a failure print which programs ran.
  std::vector<std::string> ran;
  for (auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
  EXPECT_EQ(ran, std::vector<std::string>{});
}

// A table of hostile repositories: each names a program of its own (that
// writes a marker) where git looks for one. The snapshot runs none of them
// and still commits; the overrides also beat the configuration for the git
// commands that would run it ("force"), so no later git call of a snapshot
// could reach it either.
TEST_F(Snapshot, HostileRepositoryConfigurationRunsNothing) {
  // One place where git looks for a program. `plant` sets up the repository and runs before the
  // snapshot; `force` is run afterwards with the snapshot's options in front.
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const std::string& program)> plant;
    std::vector<std::string> force;  // a git call that would run the program
    std::string forced_output = {};  // what it prints, when that shows the override
  };
  // Commits the attribute before any driver of that name is configured. git treats an undefined
  // driver as no conversion, so this plain add and commit cannot start the program; planting the
  // configuration first would leave a mark during setup.
  auto attributes = [&](const fs::path& dir, const std::string& line) {
    write_file(dir / ".gitattributes", line + "\n");
    git(dir, {"add", ".gitattributes"});
    git(dir, {"commit", "-q", "-m", "attributes"});
  };
  // Builds the plant step for one filter key. The closure is stored in the table and outlives this
  // call, hence the capture of `key` by copy.
  auto filter = [&](const std::string& key) {
    return [=, this](const fs::path& dir, const std::string& program) {
      attributes(dir, "* filter=x");
      git(dir, {"config", "filter.x." + key, program});
      // A required filter whose command is empty makes git refuse the file, so the commit expected
      // later also shows that `required` is overridden along with the command.
      git(dir, {"config", "filter.x.required", "true"});
    };
  };
  // The forced call is chosen to suit the program. A smudge filter runs when git writes files out,
  // for example, so that case uses checkout-index, and the "out/" prefix keeps it from touching
  // the tracked b.txt.
  std::vector<Case> cases = {
      {"filter-clean", filter("clean"), {"add", "-A"}},
      {"filter-smudge", filter("smudge"), {"checkout-index", "--prefix=out/", "--", "b.txt"}},
      {"filter-process", filter("process"), {"add", "-A"}},
      {"include-path",
       [&](const fs::path& dir, const std::string& program) {
         // The repository's own configuration will hold only an include.path line; the filter
         // itself sits in a file outside the repository, and its keys must be overridden all the
         // same.
         attributes(dir, "* filter=x");
         write_file(root / "included.cfg", "[filter \"x\"]\n\tclean = " + program + "\n\trequired = true\n");
         git(dir, {"config", "include.path", (root / "included.cfg").string()});
       },
       {"add", "-A"}},
      {"include-if",
       [&](const fs::path& dir, const std::string& program) {
         attributes(dir, "* filter=x");
         write_file(root / "included-if.cfg", "[filter \"x\"]\n\tclean = " + program + "\n");
         // The name splits at its first and last dot: section includeIf, condition "gitdir:" plus
         // the folder and a slash, key path. The trailing slash makes the condition match anything
         // below the folder, so its ".git" qualifies.
         git(dir, {"config", "includeIf.gitdir:" + dir.string() + "/.path", (root / "included-if.cfg").string()});
       },
       {"add", "-A"}},
      {"worktree-config",
       [&](const fs::path& dir, const std::string& program) {
         attributes(dir, "* filter=x");
         // Has to come first: without this extension "--worktree" writes to the ordinary
         // repository configuration, and the separate worktree scope would go untested.
         git(dir, {"config", "extensions.worktreeConfig", "true"});
         git(dir, {"config", "--worktree", "filter.x.clean", program});
       },
       {"add", "-A"}},
      {"textconv",
       [&](const fs::path& dir, const std::string& program) {
         // The snapshot prints no file differences, so the forced diff is the real test here. It
         // compares the snapshot's commit with its parent, where a.txt is sure to differ.
         attributes(dir, "* diff=x");
         git(dir, {"config", "diff.x.textconv", program});
       },
       {"diff", "HEAD~1", "HEAD"}},
      {"pager",
       [&](const fs::path& dir, const std::string& program) {
         // git starts no pager when its output is a pipe, so a missing mark would prove little.
         // This case asks git which pager it would use and expects the override "cat".
         git(dir, {"config", "core.pager", program});
         git(dir, {"config", "pager.status", program});
       },
       {"var", "GIT_PAGER"},
       "cat"},
      {"editor",
       [&](const fs::path& dir, const std::string& program) {
         // The forced commit has no message option, which is when git turns to the editor. It may
         // well fail for want of a message; only the mark counts.
         git(dir, {"config", "core.editor", program});
         git(dir, {"config", "sequence.editor", program});
       },
       {"-c", "user.name=x", "-c", "user.email=x@local", "commit", "--allow-empty", "-q"}},
      {"ssh-command",
       [&](const fs::path& dir, const std::string& program) {
         // An ssh address makes git reach for its ssh command. The ".invalid" ending is reserved
         // and never names a real host.
         git(dir, {"config", "core.sshCommand", program});
       },
       {"ls-remote", "ssh://example.invalid/repo"}},
      {"credential-helper",
       [&](const fs::path& dir, const std::string& program) {
         // The leading "!" makes git run the value as a shell command. The second key carries a
         // URL between section and key; since names are cut at the first and last dot, the dots
         // inside the URL do not hide that it is a credential helper. askPass covers the fallback
         // git uses when no helper answers.
         git(dir, {"config", "credential.helper", "!" + program});
         git(dir, {"config", "credential.https://example.invalid.helper", "!" + program});
         git(dir, {"config", "core.askPass", program});
       },
       {"credential", "fill"}},
      // A checked-out submodule with its own filter: git enters it to see
      // whether it changed.
      {"submodule-filter",
       [&](const fs::path& dir, const std::string& program) {
         // Built as a repository of its own and then added by path, which records it in the outer
         // index with mode 160000, the entry by which the snapshot finds submodules.
         auto sub = dir / "sub";
         fs::create_directories(sub);
         git(sub, {"init", "-q", "-b", "main"});
         write_file(sub / "s.txt", "same\n");
         write_file(sub / ".gitattributes", "* filter=y\n");
         git(sub, {"add", "-A"});
         git(sub, {"commit", "-q", "-m", "sub"});
         git(dir, {"add", "sub"});
         git(dir, {"commit", "-q", "-m", "with sub"});
         // Written to the submodule's configuration, which a listing of the outer repository does
         // not show. Only descending into the submodule finds it. It comes after the submodule's
         // own commit, which would otherwise run it.
         git(sub, {"config", "filter.y.clean", program});
         // Same content, new time: only the filter can tell.
         fs::last_write_time(sub / "s.txt", fs::file_time_type::clock::now() - std::chrono::hours(5));
       },
       {"add", "-A"}},
  };
  auto marks = root / "marks";
  fs::create_directories(marks);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A repository per case keeps one case's configuration from reaching the next.
    auto dir = repo_with_commit("repo-" + c.name);
    auto program = root / ("program-" + c.name);
    // Kept beside the repository, not in it, so the script is not counted or committed. A mark
    // named after the case ties it to the program that left it.
    write_file(program, "#!/bin/sh\ntouch '" + (marks / c.name).string() + "'\nexit 1\n");
    fs::permissions(program, fs::perms::owner_all);
    c.plant(dir, program.string());
    // Read after planting, because several plant steps add commits of their own.
    auto before = git(dir, {"rev-parse", "HEAD"});
    // Gives the snapshot something to stage, and with a "*" attribute in place this file would
    // pass through the planted filter.
    write_file(dir / "a.txt", "hostile\n");

    auto r = take(dir);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->had_changes);
    EXPECT_EQ(git(dir, {"rev-parse", "HEAD~1"}), before);
    EXPECT_EQ(git(dir, {"show", "HEAD:a.txt"}), "hostile");
    EXPECT_FALSE(fs::exists(marks / c.name)) << "the snapshot ran it";

    // Asks for the same options the snapshot's own git calls start with, to try them on commands
    // that a snapshot does not run.
    auto options = snapshot_git_options(dir, env);
    ASSERT_TRUE(options) << options.error();
    // Fed a credential request, for the helper's sake.
    std::vector<std::string> forced = {"sh", "-c", "printf 'protocol=https\\nhost=example.invalid\\n\\n' | \"$@\"",
                                       "sh", "git"};
    // In "sh -c script sh git ...", the second "sh" becomes $0 and "$@" starts at "git". The
    // options go between "git" and the subcommand, the only place git accepts them.
    forced.insert(forced.end(), options->begin(), options->end());
    forced.insert(forced.end(), c.force.begin(), c.force.end());
    auto force_env = env;
    // Keeps git from waiting at a terminal for a user name once every helper is switched off.
    force_env.push_back("GIT_TERMINAL_PROMPT=0");
    auto ran = run_captured(dir, forced, force_env);
    // Only a failure to start ends the case. The exit status is left unchecked because several
    // forced calls are bound to fail without their program.
    ASSERT_TRUE(ran) << ran.error();
    if (!c.forced_output.empty()) {
      EXPECT_EQ(trim_unicode(ran->out), c.forced_output);
    }
    EXPECT_FALSE(fs::exists(marks / c.name)) << "git " << join(c.force, " ") << " ran it";
  }
}

// A driver name git's "-c" cannot spell cannot be switched off: the
// snapshot is refused before anything is staged.
TEST_F(Snapshot, ConfigurationThatCannotBeSwitchedOffIsRefused) {
  auto dir = repo_with_commit();
  auto program = root / "program";
  // This program ends in "cat", so it would work as a filter and pass the content through. Only
  // the mark would give it away if it ran.
  write_file(program, "#!/bin/sh\ntouch '" + (root / "ran").string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  write_file(dir / ".gitattributes", "* filter=a=b\n");
  // An override written "-c filter.a=b.clean=" would be cut at the first "=": name "filter.a",
  // value "b.clean=". The real key would stay in force, which is why refusing is the only answer.
  std::ofstream(dir / ".git" / "config", std::ios::app) << "[filter \"a=b\"]\n\tclean = " << program.string() << "\n";
  auto before = git(dir, {"rev-parse", "HEAD"});
  write_file(dir / "a.txt", "changed\n");

  auto r = take(dir);
  EXPECT_EQ(error_of(r), "拒绝存档: 项目的 git 配置 filter.a=b.clean 指定了无法停用的程序");
  EXPECT_FALSE(fs::exists(root / "ran"));
  EXPECT_EQ(git(dir, {"rev-parse", "HEAD"}), before);
  // Falls back to "?" rather than an empty string, so a failing git call cannot pass for an empty
  // index.
  EXPECT_EQ(run_git(dir, {"diff", "--cached", "--name-only"}, env).value_or("?"), "");
}

// A table of hostile layouts: the project's own files aim git's work tree
// at the user's private folder or its repository at the user's other
// repository. Each is refused or kept to the project; the private file
// never becomes an object of any repository, and the other repository's
// branches, index and files stay as they were.
TEST_F(Snapshot, HostileLayoutStaysInsideTheProject) {
  // The folders of one case. Plant steps get it by reference because one of them moves the project
  // and must record its new place.
  struct Layout {
    fs::path project;
    fs::path secret;  // the user's private folder, outside the project
    fs::path other;   // the user's other repository
  };
  // Refused means an error whose text starts as given; Confined means a commit that holds only the
  // listed paths.
  enum class Outcome { Refused, Confined };
  struct Case {
    std::string name;
    std::function<void(Layout&)> plant;
    Outcome outcome;
    std::string refusal = {};                 // how the text begins
    std::vector<std::string> committed = {};  // the tree after a confined snapshot
    ProcessEnvironment extra_env = {};
  };
  // Commits p.txt, which exists by the time a plant step runs. The later q.txt is then the change
  // to be saved.
  auto own_repo = [&](Layout& l) {
    git(l.project, {"init", "-q", "-b", "main"});
    git(l.project, {"add", "-A"});
    git(l.project, {"commit", "-q", "-m", "initial"});
  };
  std::vector<Case> cases = {
      {"worktree-relative",
       [&](Layout& l) {
         own_repo(l);
         // git resolves a relative core.worktree from the git directory, so from proj/.git this
         // leads to the "secret" folder beside the project. The refusal quotes the value as
         // configured, not as resolved.
         git(l.project, {"config", "core.worktree", "../../secret"});
       },
       Outcome::Refused, "拒绝存档: 项目的 git 配置 core.worktree 指向项目目录之外 (../../secret)"},
      {"worktree-absolute",
       [&](Layout& l) {
         own_repo(l);
         git(l.project, {"config", "core.worktree", l.secret.string()});
       },
       Outcome::Refused, "拒绝存档: 项目的 git 配置 core.worktree 指向项目目录之外"},
      {"worktree-parent",
       [&](Layout& l) {
         own_repo(l);
         // From proj/.git this is the folder holding the project, the private folder and the other
         // repository. The project does lie inside that work tree, so a containment check would
         // accept it; the demand that the path equal the project refuses it.
         git(l.project, {"config", "core.worktree", "../.."});
       },
       Outcome::Refused, "拒绝存档: 项目的 git 配置 core.worktree 指向项目目录之外"},
      // Naming the project itself is what a submodule does, and harmless.
      {"worktree-self",
       [&](Layout& l) {
         own_repo(l);
         // From proj/.git this resolves to the project itself, the one value that is accepted.
         git(l.project, {"config", "core.worktree", ".."});
       },
       Outcome::Confined,
       "",
       {"p.txt", "q.txt"}},
      {"gitdir-file", [&](Layout& l) { write_file(l.project / ".git", "gitdir: ../other/.git\n"); }, Outcome::Refused,
       "拒绝存档: 项目的 git 目录 "},
      {"gitdir-symlink", [&](Layout& l) { fs::create_symlink("../other/.git", l.project / ".git"); }, Outcome::Refused,
       "拒绝存档: 项目的 git 目录 "},
      // Its own git folder, whose branches and objects are the other
      // repository's.
      {"commondir",
       [&](Layout& l) {
         // The git directory proj/fake is inside the project, yet its commondir file sends objects
         // and branches to the other repository. Looking at the git directory alone would miss
         // this; the layout check also requires it to equal the common directory.
         write_file(l.project / "fake" / "HEAD", "ref: refs/heads/main\n");
         write_file(l.project / "fake" / "commondir", (l.other / ".git").string() + "\n");
         write_file(l.project / ".git", "gitdir: fake\n");
       },
       Outcome::Refused, "拒绝存档: 项目的 git 目录 "},
      // The other repository's real linked worktree, claimed by the project.
      {"borrowed-worktree",
       [&](Layout& l) {
         git(l.other, {"worktree", "add", "-q", "-b", "side", "../other-wt"});
         // The named folder really is under the other repository's "worktrees", so the first half
         // of the linked-worktree test passes. Its gitdir file names other-wt/.git, though, not
         // the project's, and the missing link back is what refuses it.
         write_file(l.project / ".git", "gitdir: " + (l.other / ".git" / "worktrees" / "other-wt").string() + "\n");
       },
       Outcome::Refused, "拒绝存档: 项目的 git 目录 "},
      // The other repository's real submodule, claimed by a folder beside it.
      {"borrowed-submodule",
       [&](Layout& l) {
         auto lib = l.other.parent_path() / "lib-src";
         fs::create_directories(lib);
         git(lib, {"init", "-q", "-b", "main"});
         write_file(lib / "l.txt", "lib\n");
         git(lib, {"add", "-A"});
         git(lib, {"commit", "-q", "-m", "lib"});
         // Current git blocks cloning a submodule from a local path unless the file protocol is
         // allowed.
         git(l.other, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
         git(l.other, {"commit", "-q", "-m", "with lib"});
         auto inside = l.other / "app";
         fs::rename(l.project, inside);
         // Later steps write q.txt and take the snapshot through this field, so it has to follow
         // the move. The borrowed git directory has a core.worktree pointing at "lib", which does
         // not match "app".
         l.project = inside;
         write_file(l.project / ".git", "gitdir: ../.git/modules/lib\n");
       },
       Outcome::Refused, "拒绝存档: 项目的 git 配置 core.worktree 指向项目目录之外"},
      // The host started from inside another repository's hook.
      {"inherited-variables",
       own_repo,
       Outcome::Confined,
       "",
       {"p.txt", "q.txt"},
       {"GIT_DIR=OTHER/.git", "GIT_WORK_TREE=SECRET", "GIT_INDEX_FILE=OTHER/.git/index",
        "GIT_OBJECT_DIRECTORY=OTHER/.git/objects", "GIT_LITERAL_PATHSPECS=1"}},
      // A folder of a bigger repository whose top holds the private folder.
      {"enclosing-repository",
       [&](Layout& l) {
         // Only top.txt is added here, so the private folder and the other repository lie
         // untracked in the same work tree. An unscoped "add -A" would take them in.
         auto top = l.project.parent_path();
         git(top, {"init", "-q", "-b", "main"});
         write_file(top / "top.txt", "top\n");
         git(top, {"add", "top.txt"});
         git(top, {"commit", "-q", "-m", "top"});
       },
       Outcome::Confined,
       "",
       {"proj/p.txt", "proj/q.txt", "top.txt"}},
  };

  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbered folder separates the cases, so repositories and private files are never shared
    // between them.
    auto base = root / ("layout-" + std::to_string(n++));
    Layout l{base / "proj", base / "secret", base / "other"};
    write_file(l.secret / "id_rsa", "PRIVATE KEY " + c.name + "\n");
    // Without "-w", hash-object only computes the id and stores nothing. Finding this id in a
    // repository later therefore means that something staged the private file.
    auto secret_blob = git(base, {"hash-object", (l.secret / "id_rsa").string()});
    fs::create_directories(l.other);
    git(l.other, {"init", "-q", "-b", "main"});
    write_file(l.other / "o.txt", "other\n");
    git(l.other, {"add", "-A"});
    git(l.other, {"commit", "-q", "-m", "other"});
    // Written before planting so that own_repo has a file to commit.
    write_file(l.project / "p.txt", "project\n");
    c.plant(l);
    // Joins branches with their commits, pending changes, index entries and the committed tree
    // into one text, so a single comparison covers them all.
    auto other_state = [&] {
      return git(l.other, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "|" +
             git(l.other, {"status", "--porcelain"}) + "|" + git(l.other, {"ls-files", "--stage"}) + "|" +
             git(l.other, {"ls-tree", "-r", "--name-only", "main"});
    };
    // Taken after planting, since some plant steps add a branch or commits to the other repository
    // themselves.
    auto other_before = other_state();
    write_file(l.project / "q.txt", "new\n");

    auto case_env = env;
    // Copied because the placeholders are replaced in place: "GIT_DIR=OTHER/.git" becomes the real
    // path of the other repository's git folder, while an entry without a placeholder passes
    // unchanged.
    for (auto var : c.extra_env) {
      for (auto [from, to] : {std::pair{"OTHER", l.other}, std::pair{"SECRET", l.secret}})
        if (auto at = var.find(from); at != std::string::npos) var.replace(at, std::string(from).size(), to.string());
      case_env.push_back(var);
    }
    auto r = snapshot(l.project, "demo", case_env);
    // What the attack obtained is checked below whatever the answer was.
    if (c.outcome == Outcome::Refused) {
      EXPECT_FALSE(r) << "committed " << r->commit.value_or("nothing");
      if (!r) {
        EXPECT_TRUE(r.error().starts_with(c.refusal)) << r.error();
      }
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    if (c.outcome == Outcome::Confined && r) {
      EXPECT_TRUE(r->had_changes);
      // "--full-tree" lists paths from the top of the repository even when run in a subfolder,
      // which is why the enclosing case expects "proj/p.txt" and not "p.txt".
      EXPECT_EQ(git(l.project, {"ls-tree", "-r", "--full-tree", "--name-only", "HEAD"}), join(c.committed, "\n"));
    }
    EXPECT_EQ(other_state(), other_before);
    // Covers the project's own store, that of an enclosing repository and the other repository's.
    // A ".git" that is a plain file, or is missing, is skipped because it holds no objects.
    for (const auto& store : {l.project / ".git", l.project.parent_path() / ".git", l.other / ".git"}) {
      if (!fs::is_directory(store)) continue;
      // "cat-file -e" prints nothing and reports through its exit status, so an absent object
      // arrives here as an error result.
      auto found = run_git(base, {"--git-dir=" + store.string(), "cat-file", "-e", secret_blob}, env);
      EXPECT_FALSE(found) << "the private key is an object of " << store.string();
    }
  }
}

// A work tree made by "git worktree add" and a submodule checked out by
// "git submodule add" keep their git folder elsewhere, and still commit.
TEST_F(Snapshot, LinkedWorktreeAndSubmoduleStillCommit) {
  auto main_repo = repo_with_commit("main");
  auto main_head = git(main_repo, {"rev-parse", "HEAD"});
  // The path is relative to the main repository, which puts the new work tree beside it at
  // root/wt.
  git(main_repo, {"worktree", "add", "-q", "-b", "feature", "../wt"});
  auto wt = root / "wt";
  write_file(wt / "w.txt", "worktree\n");
  write_file(wt / "app" / "x.txt", "worktree app\n");

  auto lib = repo_with_commit("lib-src");
  auto super = repo_with_commit("super");
  git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  git(super, {"commit", "-q", "-m", "with lib"});
  // Kept to show that saving inside the submodule adds no commit to the repository around it.
  auto super_head = git(super, {"rev-parse", "HEAD"});
  auto sub = super / "lib";
  write_file(sub / "s.txt", "submodule\n");
  // Their hooks live in the other repository's git folder; none runs.
  for (const auto& hooks : {main_repo / ".git" / "hooks", super / ".git" / "modules" / "lib" / "hooks"}) {
    // Planted once the setup commits are done, because the plain helper leaves hooks on. The
    // script exits 1, so running it would block the commit too.
    write_file(hooks / "pre-commit", "#!/bin/sh\ntouch '" + (root / "hook-ran").string() + "'\nexit 1\n");
    fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  }

  auto from_wt = take(wt);
  ASSERT_TRUE(from_wt) << from_wt.error();
  EXPECT_EQ(from_wt->branch, "feature");
  // The new commit can be read from the main repository because a linked work tree shares its
  // branches and objects; "main" must not have moved with it.
  EXPECT_EQ(from_wt->commit, git(main_repo, {"rev-parse", "feature"}));
  EXPECT_EQ(git(main_repo, {"ls-tree", "-r", "--name-only", "feature"}), "a.txt\napp/x.txt\nb.txt\nw.txt");
  EXPECT_EQ(git(main_repo, {"rev-parse", "main"}), main_head);

  auto from_sub = take(sub);
  ASSERT_TRUE(from_sub) << from_sub.error();
  // Only s.txt is new, counted from the submodule's own status.
  EXPECT_EQ(from_sub->changed_files, 1u);
  EXPECT_EQ(from_sub->commit, git(sub, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(sub, {"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt\nb.txt\ns.txt");
  EXPECT_EQ(git(super, {"rev-parse", "HEAD"}), super_head);
  EXPECT_FALSE(fs::exists(root / "hook-ran"));
}

TEST_F(Snapshot, DetachedHeadHasEmptyBranch) {
  auto dir = repo_with_commit();
  git(dir, {"checkout", "-q", "--detach"});
  write_file(dir / "new.txt", "x\n");
  auto r = take(dir);
  ASSERT_TRUE(r) << r.error();
  // On a detached head "branch --show-current" succeeds and prints nothing, so the branch is
  // present but empty. An absent branch would mean that the call failed.
  EXPECT_EQ(r->branch, std::optional<std::string>(""));
  EXPECT_EQ(r->changed_files, 1u);
  EXPECT_EQ(r->commit, git(dir, {"rev-parse", "HEAD"}));
}

TEST_F(Snapshot, FolderInsideParentRepositoryCommitsOnlyItsOwnPaths) {
  auto parent = repo_with_commit("parent");
  write_file(parent / "a.txt", "parent edit\n");         // unstaged change of the parent
  write_file(parent / "staged.txt", "parent staged\n");  // staged change of the parent
  git(parent, {"add", "staged.txt"});
  auto project = parent / "app";
  write_file(project / "index.js", "console.log(1)\n");
  auto before = git(parent, {"rev-parse", "HEAD"});

  auto r = take(project);
  ASSERT_TRUE(r) << r.error();
  // The status query is limited to the current folder by "-- .", so the parent's two pending
  // changes are not counted.
  EXPECT_EQ(r->changed_files, 1u);
  EXPECT_EQ(r->branch, "main");
  // staged.txt stays out although it was already in the index, because a commit given paths takes
  // only those paths.
  EXPECT_EQ(git(parent, {"diff", "--name-only", before, "HEAD"}), "app/index.js");
  // The parent's own changes are exactly as they were.
  EXPECT_EQ(git(parent, {"status", "--porcelain"}), "M a.txt\nA  staged.txt");

  // A second run finds nothing under the project, so it makes no commit even though the parent
  // still has changes waiting.
  auto again = take(project);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->changed_files, 0u);
  EXPECT_EQ(again->commit, r->commit);
}

TEST_F(Snapshot, NotARepositoryIsAnEmptySnapshot) {
  auto dir = root / "plain";
  fs::create_directories(dir / "build");
  auto r = take(dir);
  ASSERT_TRUE(r) << r.error();
  // A missing repository is a success with no commit or branch, and the search for a build output
  // still takes place.
  EXPECT_EQ(*r, (SnapshotResult{std::nullopt, std::nullopt, 0, false, (dir / "build").string()}));
  // Pins the JSON form as well: camel-case keys in this order, with null for absent values.
  Json j = *r;
  EXPECT_EQ(j.dump(), R"({"commit":null,"branch":null,"changedFiles":0,"hadChanges":false,"artifactPath":")" +
                          (dir / "build").string() + "\"}");
}

TEST_F(Snapshot, FailuresAreErrors) {
  // Caught by the check that the folder exists, before git is started.
  auto missing = take(root / "nope");
  EXPECT_EQ(error_of(missing), "项目目录不存在");

  auto dir = repo_with_commit();
  auto no_git = env;
  // The old entry is removed first so the environment does not hold two PATH values.
  std::erase_if(no_git, [](const std::string& e) { return e.starts_with("PATH="); });
  no_git.push_back("PATH=" + (root / "empty-bin").string());
  auto r = snapshot(dir, "demo", no_git);
  // The first probe fails to start too, but the snapshot then tries the status query and reports
  // that attempt, hence "status --porcelain" in the text.
  EXPECT_EQ(error_of(r), "git status 失败: Failed to run git status --porcelain: No such file or directory");

  // A broken index makes the status query fail; that is no "0 changes".
  write_file(dir / ".git" / "index", "garbage");
  // The search for submodules also reads the index, and its failure is passed over, so the status
  // query is the call that reports the damage. Only the word "index" is checked because git's
  // wording varies.
  auto broken = take(dir);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("git status 失败: ")) << broken.error();
  EXPECT_NE(broken.error().find("index"), std::string::npos) << broken.error();
}

// A stand-in git that answers the probe, the layout query and the status
// and then fails the named call in the given way.
TEST_F(Snapshot, GitMessagesAreReportedAsGitPrintsThem) {
  struct Case {
    std::string failing;  // the subcommand that fails
    std::string output;   // what it prints before exiting 1
    std::string expected;
  };
  // The cases follow the order in which a message is chosen: trimmed error output, else trimmed
  // standard output, else a text built from the arguments. The third prints to both and expects
  // "why".
  std::vector<Case> cases = {
      {"add", "", "git add 失败: git add -A failed"},
      {"add", "echo '  only stdout  '", "git add 失败: only stdout"},
      {"add", "echo out; echo '  why  ' >&2", "git add 失败: why"},
      {"commit", "echo 'hook said no' >&2", "git commit 失败: hook said no"},
  };
  // The layout answer is resolved to real paths, so the ".git" folder has to exist even though no
  // real git reads it.
  auto dir = root / "fake";
  fs::create_directories(dir / ".git");
  for (const auto& c : cases) {
    // The output's length sets the three "add" cases apart; the first gets "bin-add0".
    auto bin = root / ("bin-" + c.failing + std::to_string(c.output.size()));
    // Scans every argument, since the subcommand comes after many options. Patterns match whole
    // words, so "commit.gpgSign=false" is not taken for "commit". Exit 1 for "--get" means an
    // unset core.worktree, and the one status line leads the snapshot on to staging. Other calls,
    // such as listing the configuration, succeed with no output.
    write_file(bin / "git",
               "#!/bin/sh\n"
               "for a in \"$@\"; do\n"
               "  case \"$a\" in\n"
               "    --show-prefix) exit 0 ;;\n"
               "    --path-format=absolute) d=$(pwd -P); printf '%s\\n' \"$d\" \"$d/.git\" \"$d/.git\"; exit 0 ;;\n"
               "    --get) exit 1 ;;\n"
               "    status) echo ' M x'; exit 0 ;;\n"
               "    " +
                   c.failing + ") " + (c.output.empty() ? ":" : c.output) +
                   "; exit 1 ;;\n"
                   "  esac\n"
                   "done\n"
                   "exit 0\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    auto fake_env = env;
    std::erase_if(fake_env, [](const std::string& e) { return e.starts_with("PATH="); });
    fake_env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    auto r = snapshot(dir, "demo", fake_env);
    EXPECT_EQ(error_of(r), c.expected) << c.failing << " / " << c.output;
  }
}

TEST_F(Snapshot, IdentityFallsBackWhenUserIsUnusable) {
  struct Case {
    std::optional<std::string> user;
    std::string expected;
  };
  // A usable name is kept; empty, blank, missing and non-UTF-8 values all get the fixed one. The
  // bytes 0xff and 0xfe cannot occur in valid UTF-8.
  std::vector<Case> cases = {
      {"alice", "alice <alice@local>"},
      {"", "halvi <halvi@local>"},
      {"   ", "halvi <halvi@local>"},
      {std::nullopt, "halvi <halvi@local>"},
      {std::string("\xff\xfe"), "halvi <halvi@local>"},
  };
  auto dir = repo_with_commit();
  int n = 0;
  for (const auto& c : cases) {
    auto user_env = env;
    // Dropping the fixture's entry matters because the lookup takes the first match; without it
    // "tester" would win in every case.
    std::erase_if(user_env, [](const std::string& e) { return e.starts_with("USER="); });
    if (c.user) user_env.push_back("USER=" + *c.user);
    // A new file each time forces a new commit. Otherwise the log would still show the previous
    // case's identity.
    write_file(dir / ("f" + std::to_string(n++)), "x\n");
    auto r = snapshot(dir, "demo", user_env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(git(dir, {"log", "-1", "--format=%an <%ae>"}), c.expected);
  }
}

TEST_F(Snapshot, ProjectNameReachesTheMessageVerbatim) {
  auto dir = repo_with_commit();
  // Quotes, a command substitution, backticks and a line feed would all mean something to a shell.
  // The message is passed to git as one argument, so they have to arrive unchanged.
  std::string name = "He said \"hi\" & it's $(touch pwned)\nsecond `line`";
  write_file(dir / "new.txt", "x\n");
  auto r = take(dir, name);
  ASSERT_TRUE(r) << r.error();
  auto body = git(dir, {"log", "-1", "--format=%B"});
  EXPECT_TRUE(body.starts_with("存档 " + name + " ")) << body;
  // The substitution would create the file in the working directory of whatever ran it, so the
  // project and the scratch root are both checked.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST(SnapshotMessage, BlankNamesBecomeTheDefaultAndSpacesStay) {
  std::regex stamp(R"( \d{4}-\d{2}-\d{2} \d{2}:\d{2}$)");
  struct Case {
    std::optional<std::string> name;
    std::string prefix;
  };
  // Trimming only decides whether a name is blank; the name itself is used as given. "  shop  "
  // therefore has three spaces in front, one from the format and two of its own. U+3000, the
  // ideographic space, counts as blank.
  std::vector<Case> cases = {
      {std::nullopt, "存档 项目"}, {"", "存档 项目"}, {" \t\u3000", "存档 项目"}, {"  shop  ", "存档   shop  "}};
  for (const auto& c : cases) {
    auto m = snapshot_message(c.name);
    // Must hold before the next line, which cuts the prefix off by its length.
    ASSERT_TRUE(m.starts_with(c.prefix)) << m;
    EXPECT_TRUE(std::regex_match(m.substr(c.prefix.size()), stamp)) << m;
  }
}

TEST_F(Snapshot, FirstExistingBuildOutputWins) {
  struct Case {
    std::vector<std::string> present;
    std::optional<std::string> expected;
  };
  // The order of the candidate list decides, not the order of creation: with "build" and "dist"
  // both present, "dist" wins.
  std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"build"}, "build"},
      {{"build", "dist"}, "dist"},
      {{"out", "storybook-static"}, "out"},
      {{"storybook-static"}, "storybook-static"},
      {{"packages/desktop/host/target/release/bundle/dmg"}, "packages/desktop/host/target/release/bundle/dmg"},
      {{"packages/desktop/host/target/release/bundle/macos"}, "packages/desktop/host/target/release/bundle/macos"},
      {{"packages/desktop/host/target/universal"}, "packages/desktop/host/target/universal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // These folders are not repositories, so the snapshot ends after the probe with only the build
    // output filled in.
    auto dir = root / ("p" + std::to_string(n++));
    fs::create_directories(dir);
    for (const auto& p : c.present) fs::create_directories(dir / p);
    auto r = take(dir);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->artifact_path, c.expected ? std::optional((dir / *c.expected).string()) : std::nullopt);
  }
  // A plain file counts; a dangling link does not.
  auto dir = root / "links";
  fs::create_directories(dir);
  // "dist" is the first candidate, but the check follows links and finds no target, so the search
  // goes on to the empty file "out".
  fs::create_symlink(root / "gone", dir / "dist");
  write_file(dir / "out", "");
  EXPECT_EQ(take(dir)->artifact_path, (dir / "out").string());
}

TEST_F(Snapshot, CommandAnswersThroughTheRegistry) {
  Runtime rt{2, 2};
  halvi::testing::TestLoop loop{rt};
  App app{"test.app", AppPaths{}, rt};
  ipc::CommandRegistry reg;
  register_snapshot_commands(reg);
  // The command uses the host's own environment rather than `env`, so the fixture's git settings
  // and search ceiling do not apply here.
  auto dir = root / "plain";
  fs::create_directories(dir / "dist");

  std::vector<Result<Json>> answers;
  // Waits for the answer before returning, so `answers` keeps the order of the calls.
  auto call = [&](Json args) {
    ASSERT_TRUE(reg.dispatch(app, {"snapshot_project",
                                   std::move(args),
                                   "main",
                                   [&](Result<Json> r) {
                                     answers.push_back(std::move(r));
                                     loop.quit();
                                   },
                                   {}}));
    ASSERT_TRUE(loop.run_until_quit());
  };
  call({{"directory", dir.string()}, {"projectName", nullptr}});
  // Leaving the project name out is accepted just like null: the answer is about the folder, not
  // the arguments.
  call({{"directory", (root / "nope").string()}});
  // Without the required directory the registry answers with an argument error, and no snapshot is
  // taken.
  call({{"projectName", "x"}});
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]) << answers[0].error();
  EXPECT_EQ(answers[0]->dump(), R"({"commit":null,"branch":null,"changedFiles":0,"hadChanges":false,"artifactPath":")" +
                                    (dir / "dist").string() + "\"}");
  EXPECT_EQ(error_of(answers[1]), "项目目录不存在");
  EXPECT_EQ(error_of(answers[2]),
            "invalid args `directory` for command `snapshot_project`: command snapshot_project missing required key "
            "directory");
  rt.shutdown();
}

}  // namespace
}  // namespace halvi::project
