#include "persistence/store_json.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/os_error.hpp"
#include "platform/json.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

// Follows the nesting without building values; remembers when the first
// complete value ended so a later fault is reported as trailing data.
struct ValiditySax {
  int depth = 0;
  bool complete = false;
  bool too_deep = false;
  std::size_t error_byte = 0;
  bool errored = false;

  bool value() {
    if (depth == 0) complete = true;
    return true;
  }
  bool open() {
    if (++depth > JSON_MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth;
    return value();
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    errored = true;
    error_byte = byte;
    return false;
  }
};

}  // namespace

namespace {

// A file this process wrote and holds open, so its inode cannot be reused
// by another file; a change of size or time stamps means it was touched.
struct WrittenFile {
  UniqueFd fd;
  off_t size = 0;
  timespec mtime{}, ctime{};
};

bool same_times(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::mutex WRITTEN_MUTEX;
std::map<std::pair<dev_t, ino_t>, WrittenFile> WRITTEN_FILES;
std::map<std::string, std::pair<dev_t, ino_t>> WRITTEN_BY_PATH;

bool known_valid(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::lock_guard lock(WRITTEN_MUTEX);
  auto it = WRITTEN_FILES.find({st.st_dev, st.st_ino});
  if (it == WRITTEN_FILES.end()) return false;
  const WrittenFile& w = it->second;
  return S_ISREG(st.st_mode) && st.st_size == w.size && same_times(st.st_mtim, w.mtime) &&
         same_times(st.st_ctim, w.ctime);
}

}  // namespace

void note_valid_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  std::lock_guard lock(WRITTEN_MUTEX);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  std::string name = fs::absolute(file).lexically_normal().string();
  // The file written before under this name, and an older entry for this
  // inode, are let go (and their descriptors closed) here.
  if (auto old = WRITTEN_BY_PATH.find(name); old != WRITTEN_BY_PATH.end()) WRITTEN_FILES.erase(old->second);
  WRITTEN_FILES.insert_or_assign(key, WrittenFile{std::move(fd), st.st_size, st.st_mtim, st.st_ctim});
  WRITTEN_BY_PATH[name] = key;
}

namespace {

// The file through one 8 KiB buffer. A failed read ends the input and is
// kept, so the parser never meets an exception from the stream.
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd) {}
  int peek() { return fill() ? static_cast<unsigned char>(buffer_[pos_]) : -1; }
  int error() const { return error_; }

  struct Iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    ChunkReader* reader = nullptr;
    char operator*() const { return reader->buffer_[reader->pos_]; }
    Iterator& operator++() {
      ++reader->pos_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool at_end() const { return reader == nullptr || !reader->fill(); }
    bool operator==(const Iterator& o) const { return at_end() == o.at_end(); }
  };

 private:
  bool fill() {
    if (pos_ < len_) return true;
    if (done_) return false;
    while (true) {
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) {
        done_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool done_ = false;
  int error_ = 0;
};

}  // namespace

Result<void> check_store_json(const fs::path& file) {
  if (known_valid(file)) return {};
  auto opened = open_regular_file(file);
  if (!opened) return fail(std::string(STORE_OPEN_FAILED) + opened.error().text);
  ChunkReader reader(opened->get());
  // The reader would skip a byte order mark; the rule allows only whitespace
  // around the value, so a mark makes the file invalid.
  if (reader.peek() == 0xEF) return fail("Persisted store is not valid JSON: unexpected byte order mark at byte 1");
  ValiditySax sax;
  bool ok = Json::sax_parse(ChunkReader::Iterator{&reader}, ChunkReader::Iterator{}, &sax,
                            nlohmann::detail::input_format_t::json, true);
  if (reader.error() != 0) return fail(std::string(STORE_OPEN_FAILED) + os_error(reader.error()));
  if (ok) return {};
  if (sax.too_deep)
    return fail(fmt::format("Persisted store is not valid JSON: nests deeper than {} levels", JSON_MAX_DEPTH));
  if (sax.complete)
    return fail(fmt::format("Persisted store contains trailing data: unexpected content at byte {}", sax.error_byte));
  return fail(fmt::format("Persisted store is not valid JSON: syntax error at byte {}", sax.error_byte));
}

}  // namespace halvi::persistence
