#include "base/url.hpp"

#include <gtest/gtest.h>

namespace halvi {
namespace {

// Every security check compares these strings, so each spelling of one place
// must give one answer and each other place another.
TEST(Url, OriginOfHasOneAnswerPerPlace) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      // Default ports are left out, written or not; others stay.
      {"http://example.com/x", "http://example.com"},
      {"http://example.com:80/x", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://example.com:8080/?q#f", "http://example.com:8080"},
      {"ws://example.com:80", "ws://example.com"},
      {"wss://example.com:443", "wss://example.com"},
      // IPv6 literals keep their brackets and one spelling.
      {"http://[::1]:5173/", "http://[::1]:5173"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]"},
      {"http://[::1]", "http://[::1]"},
      // localhost is a name like any other: no port is filled in for it.
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://LOCALHOST:3000/x", "http://localhost:3000"},
      {"http://localhost.evil.example", "http://localhost.evil.example"},
      // Letter case of scheme and host does not matter.
      {"HTTP://Example.COM:80/Path", "http://example.com"},
      {"HALVI-APP://LocalHost/index.html", "halvi-app://localhost"},
      {"halvi-app://localhost", "halvi-app://localhost"},
      // User info is not part of the origin, and cannot smuggle one in.
      {"http://user:pass@example.com/", "http://example.com"},
      {"http://localhost@evil.example/", "http://evil.example"},
      {"http://a@b@localhost/", ""},
      // Only the authority counts: what follows it cannot change the answer.
      {"halvi-app://localhost/index.html#/a b", "halvi-app://localhost"},
      {"http://localhost:5173/a b?c d", "http://localhost:5173"},
      {"http://evil.example\\@localhost/", "http://evil.example"},
      {"http://evil.example#@localhost/", "http://evil.example"},
      // No authority: the scheme alone; no URL: nothing.
      {"about:blank", "about:"},
      {"ABOUT:srcdoc", "about:"},
      {"data:text/html,x", "data:"},
      {"", ""},
      {"not a url", ""},
      {"http://", ""},
      {"http://example.com:99999", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Url, ParsesHostAndPort) {
  auto url = parse_url(" http://127.1:5173/app\n");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 5173);
  auto implied = parse_url("https://Example.com:443/");
  ASSERT_TRUE(implied);
  EXPECT_EQ(implied->port, std::nullopt);
  EXPECT_EQ(port_or_default(*implied), 443);
  auto other = parse_url("unknown-scheme://localhost");
  ASSERT_TRUE(other);
  EXPECT_EQ(port_or_default(*other), std::nullopt);
  for (const char* bad : {"mailto:someone@example.com", "no scheme", "http://[::1", "http://a:-1"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(Url, ResolvesALocationAgainstItsBase) {
  EXPECT_EQ(resolve_url("http://a.example/x/y?q", "../z"), "http://a.example/z");
  EXPECT_EQ(resolve_url("http://a.example/x", "https://b.example/"), "https://b.example/");
  EXPECT_EQ(resolve_url("not a url", "/z"), std::nullopt);
}

}  // namespace
}  // namespace halvi
