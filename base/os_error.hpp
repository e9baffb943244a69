#pragma once
// The operating system's text for an error number.
#include <cerrno>
#include <string>
#include <system_error>

namespace halvi {

inline std::string os_error(int err) { return std::system_category().message(err); }
// The text of the current errno.
inline std::string errno_text() { return os_error(errno); }
// The same with its number, as errors the page sees carry it:
// "No such file or directory (os error 2)".
inline std::string os_error_text(int err) { return os_error(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace halvi
