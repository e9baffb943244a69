#pragma once
// Results whose error is the human-readable text that crosses IPC.
#include <expected>
#include <string>
#include <utility>

namespace halvi {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace halvi

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto halvi_try_r_ = (expr);                                               \
    if (!halvi_try_r_) return ::halvi::fail(std::move(halvi_try_r_).error()); \
    std::move(halvi_try_r_).value();                                          \
  })

// The same inside a coroutine.
#define CO_TRY(expr)                                                             \
  ({                                                                             \
    auto halvi_try_r_ = (expr);                                                  \
    if (!halvi_try_r_) co_return ::halvi::fail(std::move(halvi_try_r_).error()); \
    std::move(halvi_try_r_).value();                                             \
  })
