#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding). The decoder is strict:
// canonical padding, zero unused bits, nothing outside the alphabet (not even
// whitespace), so one image has exactly one text form.
#include <optional>
#include <string>
#include <string_view>

namespace halvi {

std::string base64_encode(std::string_view bytes);

// Nothing when the text is not strict Base64; "" decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace halvi
