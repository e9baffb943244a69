#include "project/preview_candidates.hpp"

#include <gtest/gtest.h>

namespace halvi::project {
namespace {

std::vector<std::string> urls(std::initializer_list<std::uint16_t> ports) {
  std::vector<std::string> out;
  for (auto p : ports) append_unique(out, urls_for_port(p));
  return out;
}

TEST(PreviewCandidates, PortFromText) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  std::vector<Case> cases = {
      {"vite --port 4000", 4000},
      {"docker run -p 8080:80", 8080},
      {"--port=99999", std::nullopt},
      {"npm run dev", std::nullopt},
      {"VITE --PORT=0042", 42},
      {"--port=x port=5", std::nullopt},
      {"-p 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_from_text(c.text), c.port) << c.text;
}

TEST(PreviewCandidates, PortThenFrameworkRulesThenFallbacks) {
  EXPECT_EQ(infer_preview_candidates("npm run dev", std::nullopt, PackageScript{"dev", "vite"}), urls({5173}));
  EXPECT_EQ(infer_preview_candidates("npm run preview", std::nullopt, PackageScript{"preview", "vite preview"}),
            urls({4173, 5173}));
  auto fallback = infer_preview_candidates("", std::nullopt, std::nullopt);
  EXPECT_EQ(fallback, urls({3000, 5173, 4173, 8080, 8000, 4321}));
  EXPECT_EQ(fallback.size(), 12u);
  EXPECT_EQ(fallback.front(), "http://127.0.0.1:3000");

  Json manifest = {{"dependencies", {{"astro", "4"}, {"Next", "14"}}}, {"devDependencies", {{"uvicorn", "1"}}}};
  EXPECT_EQ(infer_preview_candidates("npm run dev --port 9000", manifest, PackageScript{"dev", "node x.js"}),
            urls({9000, 3000, 4321, 8000}));
  Json not_objects = {{"dependencies", {"vite"}}, {"devDependencies", "next"}};
  EXPECT_EQ(infer_preview_candidates("npm run dev", not_objects, std::nullopt), fallback);
}

}  // namespace
}  // namespace halvi::project
