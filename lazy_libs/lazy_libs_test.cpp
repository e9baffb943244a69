#include "lazy_libs/lazy_libs.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// RTLD_NOLOAD makes dlopen answer a handle only when the library is already in the process, so
// asking does not load it. The handle still counts as a reference, hence the dlclose.
bool mapped(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// First in this file: each case runs in its own process, and run together
// this one still runs before any other loads a library.
TEST(LazyLibs, TheProgramStartsWithoutThemAndLoadsEachWhenAsked) {
  EXPECT_FALSE(mapped("libcurl.so.4"));
  EXPECT_FALSE(mapped("libcrypto.so.3"));
  EXPECT_EQ(halvi::lazy_libs::load_crypto(), std::nullopt);
  EXPECT_TRUE(mapped("libcrypto.so.3"));
  EXPECT_FALSE(mapped("libcurl.so.4"));
  EXPECT_EQ(halvi::lazy_libs::load_curl(), std::nullopt);
  EXPECT_TRUE(mapped("libcurl.so.4"));
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

// libcurl may deliver a body in several pieces, so each is appended. Answering another number than
// was passed in would end the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Each kind of option argument (long, pointer, function, 64-bit offset)
// and of information must reach libcurl as it was given.
TEST(LazyLibs, CurlGetsEveryKindOfOptionAndInformationAsGiven) {
  auto dir = fs::temp_directory_path() / ("lazy-libs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "body.txt";
  std::ofstream(file) << "0123456789abcdefghij";
  std::string url = "file://" + file.string();

  struct Case {
    const char* name;
    std::function<void(CURL*)> set;
    std::string body;
  };
  const Case cases[] = {
      {"plain", [](CURL*) {}, "0123456789abcdefghij"},
      {"offset: resume from 10", [](CURL* h) { curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t{10}); },
       "abcdefghij"},
      {"long: no body", [](CURL* h) { curl_easy_setopt(h, CURLOPT_NOBODY, 1L); }, ""},
      {"pointer: range", [](CURL* h) { curl_easy_setopt(h, CURLOPT_RANGE, "2-4"); }, "234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    c.set(h);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    EXPECT_EQ(body, c.body);
    // Starts at -1, which matches no expected size, so a getinfo that never wrote through the
    // pointer is noticed below.
    curl_off_t got = -1;
    char* effective = nullptr;
    ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got), CURLE_OK);
    ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_EQ(got, static_cast<curl_off_t>(c.body.size()));
    EXPECT_STREQ(effective, url.c_str());
    curl_easy_cleanup(h);
  }
  fs::remove_all(dir);
}

}  // namespace
