#include "persistence/common.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/json.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::system_category().message(err); }

Result<std::string> store_name(std::string_view name) {
  // A bare file name: no separator, no NUL (the OS would cut the name there),
  // not a dot entry, and the ".dat" extension exactly.
  bool ok = name.size() >= 4 && name.ends_with(".dat") && name.find('/') == std::string_view::npos &&
            name.find('\0') == std::string_view::npos && name != "." && name != "..";
  if (!ok) return fail("Invalid store name");
  return std::string(name);
}

fs::path resolve_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

Result<StorePaths> paths(const fs::path& dir, std::string_view name) {
  auto n = TRY(store_name(name));
  fs::path store = resolve_links(dir / n);
  fs::path d = store.parent_path();
  std::string file = store.filename().string();
  return StorePaths{d, store, d / ("." + file + ".pending"), d / ("." + file + ".last-good")};
}

Result<void> space(const fs::path& dir, std::uint64_t needed) {
  const std::string& native = dir.native();
  if (native.find('\0') != std::string::npos) return fail("Storage path contains an invalid null byte");
  struct statvfs st {};
  if (::statvfs(native.c_str(), &st) != 0) return fail("Failed to inspect available storage: " + os_error(errno));
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t blocks = st.f_bavail, frag = st.f_frsize;
  std::uint64_t available = (frag != 0 && blocks > MAX / frag) ? MAX : blocks * frag;
  bool fits = needed <= MAX - SPACE_RESERVE;
  if (fits && available >= needed + SPACE_RESERVE) return {};
  return fail(
      fmt::format("Insufficient storage for safe persistence: need {} bytes plus {} bytes reserve, have {} bytes",
                  needed, SPACE_RESERVE, available));
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct EvpCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~EvpCtx() { EVP_MD_CTX_free(ctx); }
};

std::string hex(const unsigned char* bytes, unsigned len) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

Result<std::string> digest(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail("Failed to open file for verification: " + os_error(errno));
  EvpCtx h;
  EVP_DigestInit_ex(h.ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to verify file: " + os_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(h.ctx, buffer.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(h.ctx, md, &len);
  return hex(md, len);
}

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
  int fd = -1;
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
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::lock_guard lock(WRITTEN_MUTEX);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  std::string name = fs::absolute(file).lexically_normal().string();
  if (auto old = WRITTEN_BY_PATH.find(name); old != WRITTEN_BY_PATH.end()) {
    if (auto w = WRITTEN_FILES.find(old->second); w != WRITTEN_FILES.end()) {
      ::close(w->second.fd);
      WRITTEN_FILES.erase(w);
    }
  }
  if (auto same = WRITTEN_FILES.find(key); same != WRITTEN_FILES.end()) {
    ::close(same->second.fd);
    WRITTEN_FILES.erase(same);
  }
  WRITTEN_FILES[key] = {fd, st.st_size, st.st_mtim, st.st_ctim};
  WRITTEN_BY_PATH[name] = key;
}

Result<void> json(const fs::path& file) {
  if (known_valid(file)) return {};
  std::ifstream in;
  char buffer[8192];
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  in.open(file, std::ios::binary);
  if (!in) return fail("Failed to open persisted store: " + os_error(errno));
  // The reader would skip a byte order mark; the rule allows only whitespace
  // around the value, so a mark makes the file invalid.
  if (in.peek() == 0xEF) return fail("Persisted store is not valid JSON: unexpected byte order mark at byte 1");
  ValiditySax sax;
  std::istreambuf_iterator<char> begin(in), end;
  bool ok = Json::sax_parse(begin, end, &sax, nlohmann::detail::input_format_t::json, true);
  if (in.bad()) return fail("Persisted store is not valid JSON: read failed: " + os_error(errno));
  if (ok) return {};
  if (sax.too_deep)
    return fail(fmt::format("Persisted store is not valid JSON: nests deeper than {} levels", JSON_MAX_DEPTH));
  if (sax.complete)
    return fail(fmt::format("Persisted store contains trailing data: unexpected content at byte {}", sax.error_byte));
  return fail(fmt::format("Persisted store is not valid JSON: syntax error at byte {}", sax.error_byte));
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> rotate(const fs::path& source, const fs::path& destination) {
  // rename(2) replaces the destination atomically, so there is no moment in
  // which neither file holds the content (deleting first would open one).
  if (::rename(source.c_str(), destination.c_str()) != 0)
    return fail("Failed to move persisted store recovery file: " + os_error(errno));
  return {};
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> sync_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(os_error(errno));
  if (::fsync(fd.fd) != 0) return fail(os_error(errno));
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, std::optional<fs::perms> mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp = dir / ("." + target.filename().string() + "." + random_uuid() + ".tmp");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.fd < 0) return fail("Failed to create temporary file: " + os_error(errno));
  auto undo = [&](std::string message) {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if (mode && ::fchmod(fd.fd, static_cast<mode_t>(*mode) & 07777) != 0)
    return undo("Failed to set file mode: " + os_error(errno));
  if (auto w = write_all(fd.fd, bytes); !w) return undo("Failed to write temporary file: " + w.error());
  if (::fsync(fd.fd) != 0) return undo("Failed to sync temporary file: " + os_error(errno));
  if (::close(fd.release()) != 0) return undo("Failed to write temporary file: " + os_error(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return undo("Failed to move temporary file into place: " + os_error(errno));
  sync_dir(dir);
  return {};
}

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // RAND_bytes only fails without an entropy source; the kernel is one.
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace halvi::persistence
