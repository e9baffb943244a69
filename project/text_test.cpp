#include "project/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace halvi::project {
namespace {

// base/ keeps its own White_Space table so that it, and the guard program
// built on it, need no ICU; the table must stay ICU's set exactly.
TEST(Text, TheWhiteSpaceTableIsIcusSet) {
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp)
    ASSERT_EQ(is_unicode_whitespace(static_cast<char32_t>(cp)), static_cast<bool>(u_isUWhiteSpace(cp)))
        << std::hex << "U+" << cp;
}

}  // namespace
}  // namespace halvi::project
