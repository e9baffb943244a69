#include "persistence/kv_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "persistence/store_json.hpp"
#include "persistence/testing/temp_dir.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(KvStore, OperationsKeepInsertionOrderAndSaveWhole) {
  TempDir dir;
  auto store = KvStore::load(dir / "s.dat");
  ASSERT_TRUE(store) << store.error();
  auto& s = **store;
  EXPECT_EQ(s.length(), 0u);
  s.set("b", "one");
  s.set("a", Json{{"x", 1}});
  s.set("b", "two");
  // replace() is set() answering what it replaced; the key keeps its place.
  EXPECT_EQ(s.replace("a", Json{{"x", 2}}), (Json{{"x", 1}}));
  EXPECT_EQ(s.get("a"), (Json{{"x", 2}}));
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s.get("b"), Json("two"));
  EXPECT_EQ(s.get("missing"), std::nullopt);
  EXPECT_TRUE(s.remove("a"));
  EXPECT_FALSE(s.remove("a"));
  // take() is remove() answering what it removed.
  s.set("t", Json{{"y", 1}});
  EXPECT_EQ(s.take("t"), (Json{{"y", 1}}));
  EXPECT_EQ(s.take("t"), std::nullopt);
  EXPECT_EQ(s.replace("c", nullptr), Json(nullptr));
  EXPECT_EQ(s.get("c"), Json(nullptr));
  EXPECT_EQ(s.entries().size(), 2u);
  // Nothing reaches the disk until save.
  EXPECT_FALSE(std::filesystem::exists(dir / "s.dat"));
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(dir / "s.dat"), "{\"b\":\"two\",\"c\":null}");
  // take_all() is clear() answering the former content.
  EXPECT_EQ(s.take_all(), (Json{{"b", "two"}, {"c", nullptr}}));
  EXPECT_EQ(s.length(), 0u);
  s.set("d", 1);
  s.clear();
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(dir / "s.dat"), "{}");
}

TEST(KvStore, WhatItWritesPassesTheValidityTest) {
  TempDir dir;
  KvStore s(dir / "s.dat");
  s.set("nested", Json::parse(R"({"a":[1,2.5,-3,{"b":"\u0000\n\"é"}],"c":true})"));
  s.set("bad-utf8", std::string("\xff\xfe", 2));
  ASSERT_TRUE(s.save());
  EXPECT_TRUE(check_store_json(dir / "s.dat"));
  auto back = KvStore::load(dir / "s.dat");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->get("nested"), s.get("nested"));
}

TEST(KvStore, SerialisesByteForByteAsTheLibrary) {
  const Json values[] = {
      Json::object(),
      Json{{"plain", std::string(5000, 'a')}},
      Json{{"escapes", std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f end")}},
      Json{{"nul", std::string("a\0b", 3)}},
      Json{{"utf8", "é 本次使用技能 😀"}, {"bad", std::string("ok\xff\xfe", 4)}},
      Json{{"ké\n", Json::array({1, -2, 3.25, 1e300, true, false, nullptr, Json::object(), Json::array()})}},
      Json{{"nested", {{"a", {{"b", Json::array({"x\"y", {{"c", "d"}}})}}}}}},
  };
  for (const auto& v : values) {
    EXPECT_EQ(serialize_store(v), v.dump(-1, ' ', false, Json::error_handler_t::replace))
        << v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(KvStore, ATouchedFileIsCheckedAgain) {
  // save() spares the commit a second pass over its own output; any change
  // to the file afterwards must bring the full check back.
  TempDir dir;
  KvStore s(dir / "s.dat", Json{{"k", "value"}});
  ASSERT_TRUE(s.save());
  EXPECT_TRUE(check_store_json(dir / "s.dat"));
  write_file(dir / "s.dat", "{\"k\":\"value\"}x");  // longer
  EXPECT_FALSE(check_store_json(dir / "s.dat"));
  ASSERT_TRUE(s.save());
  write_file(dir / "s.dat", "{\"k\":\"valu\"}}");  // same length
  timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "s.dat").c_str(), times, 0), 0);
  EXPECT_FALSE(check_store_json(dir / "s.dat"));
  ASSERT_TRUE(s.save());
  fs::rename(dir / "s.dat", dir / "moved.dat");
  write_file(dir / "s.dat", "{\"k\":\"valu\"}}");
  EXPECT_FALSE(check_store_json(dir / "s.dat"));
  EXPECT_TRUE(check_store_json(dir / "moved.dat"));
}

TEST(KvStore, LoadRefusesWhatIsNotAnObjectWithoutQuotingIt) {
  TempDir dir;
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"[1,2]", "Failed to parse store file: not a JSON object"},
      {"{\"password\": hunter2}", "Failed to parse store file: "},
      {"", "Failed to parse store file: "},
  };
  for (const auto& c : cases) {
    write_file(dir / "s.dat", c.text);
    auto r = KvStore::load(dir / "s.dat");
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
  }
  // Deep nesting is a clear error, not a stack overflow.
  write_file(dir / "s.dat", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto deep = KvStore::load(dir / "s.dat");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("deeper"), std::string::npos) << deep.error();
}

TEST(KvStore, ReloadReadsWhatRecoveryPutBack) {
  TempDir dir;
  write_file(dir / "s.dat", "{\"v\":1}");
  auto s = KvStore::load(dir / "s.dat");
  ASSERT_TRUE(s);
  (*s)->set("v", 2);
  ASSERT_TRUE((*s)->reload());
  EXPECT_EQ((*s)->get("v"), Json(1));
}

TEST(StoreRegistry, OneObjectPerResolvedFile) {
  TempDir dir;
  StoreRegistry reg;
  std::filesystem::create_directory(dir / "sub");
  auto a = reg.open(dir / "halvi.settings.dat");
  auto b = reg.open(dir / "sub" / ".." / "halvi.settings.dat");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");
  auto c = reg.open(dir / "link" / "halvi.settings.dat");
  ASSERT_TRUE(c);
  EXPECT_EQ(a->get(), c->get());
  auto other = reg.open(dir / "other.dat");
  ASSERT_TRUE(other);
  EXPECT_NE(a->get(), other->get());
  EXPECT_EQ(reg.find(dir / "halvi.settings.dat"), *a);
  EXPECT_EQ(&StoreRegistry::shared(), &StoreRegistry::shared());
}

TEST(StoreRegistry, AFailedLoadIsNotRemembered) {
  TempDir dir;
  StoreRegistry reg;
  write_file(dir / "s.dat", "{oops");
  ASSERT_FALSE(reg.open(dir / "s.dat"));
  EXPECT_EQ(reg.find(dir / "s.dat"), nullptr);
  write_file(dir / "s.dat", "{\"ok\":true}");
  auto s = reg.open(dir / "s.dat");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->get("ok"), Json(true));
}

TEST(KvStore, ConcurrentWritersAndSavesStayConsistent) {
  TempDir dir;
  KvStore s(dir / "s.dat");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        s.set("k" + std::to_string(t) + "-" + std::to_string(i), i);
        if (i % 50 == 0) {
          ASSERT_TRUE(s.save());
        }
        (void)s.keys();
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s.save());
  auto back = KvStore::load(dir / "s.dat");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->length(), 800u);
}

}  // namespace
}  // namespace halvi::persistence
