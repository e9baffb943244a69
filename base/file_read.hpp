#pragma once
// The one way the host reads a file. Nothing here throws: every failure is a
// value with the operating system's text, which each caller puts behind its
// own phrase. Only a regular file is read; a directory, FIFO, socket or
// device under the name is refused without blocking, a file past the caller's
// limit is refused before it is read, and a file that shrinks while it is
// read (another program emptied it) is refused rather than answered cut short.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/fd.hpp"

namespace halvi {

struct FileReadError {
  // errno of the failing call (ENOENT, EACCES, EISDIR, EFBIG past the limit,
  // ENOMEM); 0 for a refusal that is not a system error.
  int code = 0;
  // The operating system's text, or why the file was refused.
  std::string text;
};

template <class T>
using FileResult = std::expected<T, FileReadError>;

// What a whole-file read accepts unless its caller says otherwise.
inline constexpr std::uint64_t DEFAULT_READ_LIMIT = std::uint64_t{1} << 30;

// The file opened for reading, once it is known to be a regular file.
FileResult<UniqueFd> open_regular_file(const std::filesystem::path& file);

// The whole content, at most `limit` bytes.
FileResult<std::string> read_file(const std::filesystem::path& file, std::uint64_t limit = DEFAULT_READ_LIMIT);

// The first `max_bytes` bytes (fewer when the file is shorter); the rest of
// the file is not read.
FileResult<std::string> read_text_prefix(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace halvi
