#pragma once
// The tests' files: a fresh directory per test, removed with everything below
// it afterwards, and whole-file reads and writes.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace halvi::testing {

enum class FileMode { Plain, Executable };

// Writes the whole file, replacing what was there, creating its parents.
inline void write_file(const std::filesystem::path& p, std::string_view bytes, FileMode mode = FileMode::Plain) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  if (mode == FileMode::Executable) ::chmod(p.c_str(), 0755);
}

// The whole file; nothing when it cannot be read (absent included).
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole file as text, "" when it cannot be read.
inline std::string file_text(const std::filesystem::path& p) { return read_file(p).value_or(""); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvi-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // A test may have taken away the owner's rights to show a failure path.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes a file below the directory, creating its parents.
  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    auto p = path_ / rel;
    write_file(p, content);
    return p;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace halvi::testing
