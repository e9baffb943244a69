/*
 * Checks which port is read from command text and which preview addresses follow from commands,
 * package scripts and manifests. Expected addresses are built with `urls_for_port` itself, so the
 * tables compare ports and their order. The literal address at the end is what pins the text form.
 */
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
  // Digits end at the first other character, so "8080:80" gives 8080, while 99999 exceeds 16 bits
  // and gives none. In "--port=x port=5" the search for "port=" stops at its first hit, inside
  // "--port=", so the 5 is not reached.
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

// What the script runs decides first, the manifest's dependencies after;
// each rule's documented default port, with the first rule's name.
TEST(PreviewCandidates, FrameworkDefaults) {
  struct Case {
    std::string command;
    std::optional<PackageScript> script;
    std::optional<Json> manifest;
    std::vector<std::string> candidates;
    std::optional<std::string> first;
  };
  // The expected order is that of the rules, not of the manifest: next (3000), astro (4321),
  // uvicorn (8000). "Next" also shows that package names are lowercased.
  Json deps = {{"dependencies", {{"astro", "4"}, {"Next", "14"}}}, {"devDependencies", {{"uvicorn", "1"}}}};
  // "vite preview" meets two rules, 4173 before 5173, and a first match without a name leaves
  // `first` empty. In the last row the members are an array and a string, so both are skipped.
  std::vector<Case> cases = {
      {"npm run dev", PackageScript{"dev", "vite"}, std::nullopt, urls({5173}), std::nullopt},
      {"npm run preview", PackageScript{"preview", "vite preview"}, std::nullopt, urls({4173, 5173}), std::nullopt},
      {"npm run dev", PackageScript{"dev", "node x.js"}, deps, urls({3000, 4321, 8000}), std::nullopt},
      {"npm run dev", PackageScript{"dev", "max dev"}, std::nullopt, urls({8000}), "umi"},
      {"npm run start", PackageScript{"start", "cross-env UMI_ENV=dev umi dev"}, std::nullopt, urls({8000}), "umi"},
      {"yarn serve", PackageScript{"serve", "vue-cli-service serve"}, Json{{"devDependencies", {{"vite", "5"}}}},
       urls({8080, 5173}), "vue-cli"},
      {"npm run dev", PackageScript{"dev", "webpack-dev-server --inline --config build/webpack.dev.conf.js"},
       std::nullopt, urls({8080}), "webpack-dev-server"},
      {"npm run dev", PackageScript{"dev", "svelte-kit dev"}, std::nullopt, urls({3000}), "svelte-kit"},
      {"npm run dev", PackageScript{"dev", "nuxt"}, std::nullopt, urls({3000}), std::nullopt},
      {"npm run dev", PackageScript{"dev", "./node_modules/.bin/astro dev"}, std::nullopt, urls({4321}), std::nullopt},
      // The word alone is no rule: "max" here is no umi, "vue-cli-service build" serves nothing.
      {"npm run dev", PackageScript{"dev", "node --max-old-space-size=4096 max.js"}, std::nullopt, {}, std::nullopt},
      {"npm run build", PackageScript{"build", "vue-cli-service build"}, std::nullopt, {}, std::nullopt},
      {"npm run dev", std::nullopt, Json{{"dependencies", {"vite"}}, {"devDependencies", "next"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = framework_preview_candidates(c.command, c.manifest, c.script);
    auto label = c.script ? c.script->second : c.command;
    EXPECT_EQ(got.candidates, c.candidates) << label;
    EXPECT_EQ(got.first_rule, c.first) << label;
  }
  auto fallback = fallback_preview_candidates();
  EXPECT_EQ(fallback, urls({3000, 5173, 4173, 8080, 8000, 4321}));
  // Six ports with two hosts each.
  EXPECT_EQ(fallback.size(), 12u);
  EXPECT_EQ(fallback.front(), "http://127.0.0.1:3000");
}

}  // namespace
}  // namespace halvi::project
