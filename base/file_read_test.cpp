/*
 * Runs the file readers against real files and checks the bytes or error values they return. Each
 * test has a temporary directory of its own, so the tests share nothing there. The last test takes
 * the same refusals through sha256_file, which puts its own phrase in front of the cause.
 */
#include "base/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/sha256.hpp"
#include "base/testing/bad_files.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvi {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using testing::write_file;

TEST(ReadFile, WholeContentOfRegularFilesOfEverySize) {
  TempDir dir;
  // 196613 bytes, more than one 65536-byte CHUNK. The reader sizes its buffer from the file's
  // size, to 196614, and the spare byte leaves room for the read that reports the end.
  std::string big(3 * (1 << 16) + 5, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  for (const std::string& content : {std::string(), std::string("{}"), std::string("a\0b", 3), big}) {
    write_file(dir / "f", content);
    // The fallback differs from all four contents, so a failed read cannot pass for the empty
    // file.
    EXPECT_EQ(read_file(dir / "f").value_or("<failed>"), content) << content.size();
  }
  // Files of /proc report no size; their content is read to the end anyway.
  auto cmdline = read_file("/proc/self/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_FALSE(cmdline->empty());
}

TEST(ReadFile, LimitRefusesLongerFilesBeforeReadingThem) {
  TempDir dir;
  write_file(dir / "f", "12345");
  EXPECT_EQ(read_file(dir / "f", 5).value_or(""), "12345");
  auto over = read_file(dir / "f", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, EFBIG);
  EXPECT_EQ(over.error().text, "File too large");
}

TEST(ReadFile, PrefixReadsOnlyTheStart) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  // The buffer is capped at 4 bytes; once it is full there is no room to grow and the loop stops.
  // Because the cap was reached, the result is not taken for a file that shrank from 10 bytes.
  EXPECT_EQ(read_text_prefix(dir / "f", 4).value_or(""), "0123");
  EXPECT_EQ(read_text_prefix(dir / "f", 64).value_or(""), "0123456789");
}

// Each bad file gets an error value with the system's text; none throws,
// blocks or answers a cut-short content.
TEST(ReadFile, BadFilesAnswerAnErrorAndNeverBlock) {
  struct Expect {
    testing::BadFileKind kind;
    int code;
    const char* text;
  };
  const Expect expected[] = {{testing::BadFileKind::Directory, EISDIR, "Is a directory"},
                             {testing::BadFileKind::Fifo, 0, "Not a regular file"},
                             {testing::BadFileKind::Unreadable, EACCES, "Permission denied"},
                             {testing::BadFileKind::Shrinks, 0, "File changed while it was being read"},
                             {testing::BadFileKind::Huge, EFBIG, "File too large"}};
  for (const auto& row : testing::bad_files()) {
    TempDir dir;
    auto file = dir / "f";
    testing::make_bad_file(row, file, "{\"key\": 1}");
    testing::WithoutReadOverride as_user;
    // Permission bits do not bind root, and the row would then prove nothing. That counts as a
    // failure, and the other rows still run.
    if (row.kind == testing::BadFileKind::Unreadable && !testing::unreadable_here(file)) {
      ADD_FAILURE() << "permission bits do not stop reads for this process";
      continue;
    }
    auto got = read_file(file);
    // Must come before the assertion: a failing ASSERT returns from the test and would skip it.
    testing::disarm_shrink();
    ASSERT_FALSE(got) << row.name;
    for (const auto& e : expected)
      if (e.kind == row.kind) {
        EXPECT_EQ(got.error().code, e.code) << row.name;
        EXPECT_EQ(got.error().text, e.text) << row.name;
      }
  }
}

TEST(ReadFile, MissingFileAndUnlinkedWhileOpenReadWhole) {
  TempDir dir;
  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  // A file removed after it was opened keeps its content for the reader.
  write_file(dir / "f", "whole");
  auto fd = open_regular_file(dir / "f");
  ASSERT_TRUE(fd);
  fs::remove(dir / "f");
  char buf[16];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
}

TEST(Sha256, DigestOfADirectoryOrFifoFailsWithoutBlocking) {
  TempDir dir;
  fs::create_directory(dir / "d");
  ::mkfifo((dir / "p").c_str(), 0644);
  auto directory = sha256_file(dir / "d");
  // Nothing opens the FIFO for writing, so a blocking open would hang the test here.
  auto fifo = sha256_file(dir / "p");
  ASSERT_FALSE(directory);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(directory.error(), "Failed to open file for verification: Is a directory");
  EXPECT_EQ(fifo.error(), "Failed to open file for verification: Not a regular file");
}

}  // namespace
}  // namespace halvi
