/*
 * Checks the exact HTML parse_markdown returns, comparing whole strings with fragments written out
 * by hand. A table of inputs covers rendering and the blanking of addresses, with the expected
 * links built by one helper so that the anchor's attributes are spelled once. A second test runs
 * the same parse on several threads against a result taken beforehand, and a third reaches the
 * parser through its command, once with and once without the argument.
 */
#include "host/markdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/testdata/test_support.hpp"

namespace halvi {
namespace {

// Begins with a blank because it follows the closing quote of href or title, and ends with the
// tag's > so that the link text can follow directly.
constexpr const char* EXT = R"( class="external-link" target="_blank" rel="noopener noreferrer">)";

// Puts href, text and title in as given, so callers pass them already escaped: an & in an address
// is written &amp; here. An empty title leaves the title attribute out altogether.
std::string anchor(const std::string& href, const std::string& text, const std::string& title = "") {
  return "<a href=\"" + href + "\"" + (title.empty() ? "" : " title=\"" + title + "\"") + EXT + text + "</a>";
}

TEST(Markdown, InputsToFragments) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The expected text ends in a newline wherever a block was written, and that newline is compared
  // too. In the entity cases the scheme is split by an encoded tab or line feed, so the address
  // has to be judged after decoding and with control characters ignored. For data: addresses the
  // media type decides: image/png stays, text/html leaves an empty href or src.
  const Case cases[] = {
      {"empty", "", ""},
      {"link with title", R"([docs](https://example.org/a?b=1&c=2 "The \"docs\""))",
       "<p>" + anchor("https://example.org/a?b=1&amp;c=2", "docs", "The &quot;docs&quot;") + "</p>\n"},
      {"link without title", "[x](http://h/p)", "<p>" + anchor("http://h/p", "x") + "</p>\n"},
      {"address escaping", "[x](<http://h/a b>)", "<p>" + anchor("http://h/a%20b", "x") + "</p>\n"},
      {"children render inside", "[**bold** `code`](http://h)",
       "<p>" + anchor("http://h", "<strong>bold</strong> <code>code</code>") + "</p>\n"},
      {"bare address", "see www.example.org now",
       "<p>see " + anchor("http://www.example.org", "www.example.org") + " now</p>\n"},
      {"angle autolink", "<https://example.org>",
       "<p>" + anchor("https://example.org", "https://example.org") + "</p>\n"},
      {"strikethrough", "~~gone~~", "<p><del>gone</del></p>\n"},
      {"task list", "- [x] done\n- [ ] open",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" /> open</li>\n</ul>\n"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n"
       "</tr>\n</tbody>\n</table>\n"},
      {"html block", "<script>alert(1)</script>\n", "<!-- raw HTML omitted -->\n"},
      {"inline html keeps its text", "a <b>bold</b> c",
       "<p>a <!-- raw HTML omitted -->bold<!-- raw HTML omitted --> c</p>\n"},
      // Dangerous addresses: blank href, the anchor's other attributes stay.
      {"javascript", "[x](javascript:alert(1))", "<p>" + anchor("", "x") + "</p>\n"},
      {"javascript upper case", "[x](JavaScript:alert(1))", "<p>" + anchor("", "x") + "</p>\n"},
      {"tab entity inside the scheme", "[x](java&#9;script:alert(1))", "<p>" + anchor("", "x") + "</p>\n"},
      {"leading blank in brackets", "[x](< javascript:alert(1)>)", "<p>" + anchor("", "x") + "</p>\n"},
      {"vbscript", "[x](VBScript:msgbox)", "<p>" + anchor("", "x") + "</p>\n"},
      {"file", "[x](file:///etc/passwd)", "<p>" + anchor("", "x") + "</p>\n"},
      {"html data", "[x](data:text/html;base64,PHNjcmlwdD4=)", "<p>" + anchor("", "x") + "</p>\n"},
      {"png data link kept", "[x](data:image/png;base64,AAAA)",
       "<p>" + anchor("data:image/png;base64,AAAA", "x") + "</p>\n"},
      {"javascript autolink", "<javascript:alert(1)>", "<p>" + anchor("", "javascript:alert(1)") + "</p>\n"},
      {"image html data", "![i](data:text/html,x)", "<p><img src=\"\" alt=\"i\" /></p>\n"},
      {"image png data", "![i](data:image/png;base64,AAAA)",
       "<p><img src=\"data:image/png;base64,AAAA\" alt=\"i\" /></p>\n"},
      {"image javascript with entity", "![i](java&#10;script:x)", "<p><img src=\"\" alt=\"i\" /></p>\n"},
  };
  for (auto& c : cases) EXPECT_EQ(parse_markdown(c.input), c.expected) << c.name;
}

TEST(Markdown, ParsesOnFourThreadsGiveTheSingleThreadedOutput) {
  // Strikethrough and autolinks are where concurrent parses went wrong.
  const std::string input = "~~gone~~ and www.example.org, <https://x.org> | a |\n|---|\n| ~~b~~ |\n";
  // Taken before this test starts a thread, so it is the output of an undisturbed parse.
  const std::string expected = parse_markdown(input);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // 2000 parses on each of 4 threads make 8000 comparisons; the counter is atomic because the
      // threads share it.
      for (int i = 0; i < 2000; ++i)
        if (parse_markdown(input) != expected) ++wrong;
    });
  // The threads hold references to input, expected and wrong, so they must end before the count is
  // read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Markdown, CommandAnswersTheFragmentAndRefusesAMissingArgument) {
  testing::CommandHarness h;
  auto html = h.call("parse_markdown_command", {{"markdown", "[a](https://x.org)"}});
  // ASSERT rather than EXPECT: the next line dereferences html, which holds no fragment after a
  // failed call.
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ(*html, "<p>" + anchor("https://x.org", "a") + "</p>\n");
  auto missing = h.call("parse_markdown_command");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `markdown` for command `parse_markdown_command`: command parse_markdown_command missing "
            "required key markdown");
}

}  // namespace
}  // namespace halvi
