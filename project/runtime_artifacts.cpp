/*
 * Turns an inspected project into two files: a guide named by a hash of the directory text, and an
 * entry in a JSON registry that several projects share. persist_runtime_artifacts_in creates the
 * folders, writes the guide, then reads, changes and rewrites the registry under REGISTRY_MUTEX.
 * The guide comes first, so an entry is written only once the guide it points to is in place.
 * Failures come back as a Result, and exceptions from hashing or serialising are caught and turned
 * into one.
 */
#include "project/runtime_artifacts.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/file_write.hpp"
#include "platform/json.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

Result<void> replace_file(const fs::path& file, std::string_view text) {
  if (auto w = write_file_atomic(file, text); !w)
    return fail(fmt::format("Failed to write {}: {}", file.string(), w.error()));
  return {};
}

// Starts and probes update the registry from different threads; one lock
// around read, merge and write keeps every entry.
std::mutex REGISTRY_MUTEX;

constexpr std::size_t REGISTRY_MAX_BYTES = 256 * 1024 * 1024;

// OpenSSL's SIPHASH defaults to a 16-byte digest with 2 and 4 rounds, so the size and both round
// counts are passed explicitly. Throws std::runtime_error if the algorithm cannot be fetched or a
// step fails.
std::uint64_t siphash13_zero_key(std::string_view data) {
  unsigned char key[16] = {};
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 8;
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The parameters hold pointers to size, c_rounds and d_rounds, so these locals must live until
  // EVP_MAC_init has read them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  // The chain stops at the first failure, so a null ctx does not reach EVP_MAC_init. Both free
  // calls below accept null.
  bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("SipHash-1-3 is not available");
  std::uint64_t value = 0;
  // Going from the last byte down leaves out[0] lowest: 02 01 followed by six zero bytes gives
  // 0x0102.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];  // little-endian digest
  return value;
}

// Sorted keys at every level (nlohmann::json keeps objects in a std::map,
// which orders them by byte).
nlohmann::json sorted(const Json& value) {
  // Replacing invalid UTF-8 while dumping keeps the parse from throwing on it.
  return nlohmann::json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<void> create_dir(const fs::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error here; a regular file in its place is.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
  return {};
}

}  // namespace

std::string guide_file_name(std::string_view directory_text) {
  std::string data(directory_text);
  data.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}.md", siphash13_zero_key(data));
}

std::string rfc3339_local_now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
  // becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string fraction;
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 gives .120, 1500000 gives
  // .001500 and 1500 gives .000001500.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      fraction = fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      fraction = fmt::format(".{:06}", frac / 1'000);
    else
      fraction = fmt::format(".{:09}", frac);
  }
  // tm_gmtoff counts seconds east of UTC: -12600 becomes -210 minutes, then '-' and 210, printed
  // as -03:30.
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{}{:02}:{:02}", base, fraction, sign, offset / 60, offset % 60);
}

Result<fs::path> persist_runtime_artifacts_in(const fs::path& local_data_dir, const std::string& directory,
                                              const ResolvedProjectStartRecipe& recipe,
                                              const ProjectRuntimeInspection& inspection) {
  // An empty base would make the paths below relative to the current working directory.
  if (local_data_dir.empty()) return fail("Failed to resolve the local data directory: no path");
  fs::path area = local_data_dir / RUNTIME_ARTIFACTS_DIR;
  fs::path guides = area / GUIDES_DIR;
  TRY(create_dir(area));
  TRY(create_dir(guides));
  std::string name;
  try {
    name = guide_file_name(directory);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to name the start guide: {}", e.what()));
  }
  fs::path guide = guides / name;
  TRY(replace_file(guide, build_startup_guide(fs::path(directory), recipe, inspection)));

  std::lock_guard lock(REGISTRY_MUTEX);
  fs::path registry = area / REGISTRY_FILE;
  Json doc;
  // A registry that cannot be read or parsed leaves doc null, and the checks below then start from
  // an empty object.
  if (auto text = read_utf8_file(registry, REGISTRY_MAX_BYTES)) {
    if (auto parsed = parse_json(*text)) doc = std::move(*parsed);
  }
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("projects") || !doc["projects"].is_object()) doc["projects"] = Json::object();

  Json ports = Json::array();
  for (auto p : inspection.ports) ports.push_back(p);
  // The project's entry is replaced as a whole, while other projects and other top-level members
  // stay.
  doc["projects"][directory] = Json{
      {"rootDirectory", directory},
      {"workingDirectory", path_text(recipe.working_directory)},
      {"workingDirectoryLabel", inspection.working_directory_label},
      {"command", recipe.recipe.command},
      {"strategy", recipe.recipe.strategy},
      {"ports", ports},
      {"environmentSummary", inspection.environment_summary},
      {"previewCandidates", recipe.recipe.preview_candidates},
      {"guidePath", path_text(guide)},
      {"updatedAt", rfc3339_local_now()},
  };
  std::string text;
  try {
    text = sorted(doc).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to serialise {}: {}", registry.string(), e.what()));
  }
  TRY(replace_file(registry, text));
  return guide;
}

Result<fs::path> persist_runtime_artifacts(App& app, const std::string& directory,
                                           const ResolvedProjectStartRecipe& recipe,
                                           const ProjectRuntimeInspection& inspection) {
  return persist_runtime_artifacts_in(app.paths().local_data_dir, directory, recipe, inspection);
}

}  // namespace halvi::project
