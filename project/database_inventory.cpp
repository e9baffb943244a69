/*
 * Looks for signs of databases and local configuration in a project directory and turns them into
 * a Markdown handoff guide. The scan checks fixed relative paths, searches compose files for
 * service words and adds what the runtime inspection and the README hints supply; it connects to
 * no database. Findings pass through one duplicate-dropping append into the lists of a
 * DatabaseInventory, in the order of the checks. The guide builder runs a fresh scan on each call
 * and renders six of those lists, leaving out the evidence files.
 */
#include "project/database_inventory.hpp"

#include <algorithm>

#include "project/text.hpp"

namespace halvi::project {

namespace fs = std::filesystem;

// Compares whole strings and keeps first-seen order, so the guide's order follows the scan; the
// linear search is enough for short lists.
void append_inventory_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

namespace {

constexpr const char* SQLITE_FILES[] = {"db.sqlite", "db.sqlite3", "database.sqlite", "database.db", "prisma/dev.db"};
constexpr const char* PRISMA_SCHEMA = "prisma/schema.prisma";
constexpr const char* COMPOSE_FILES[] = {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"};
constexpr const char* LOCAL_CONFIG_FILES[] = {
    ".nvmrc",           ".npmrc",     ".python-version",    "package.json",        "package-lock.json",
    "pnpm-lock.yaml",   "yarn.lock",  "bun.lock",           "bun.lockb",           "pyproject.toml",
    "requirements.txt", "Dockerfile", "docker-compose.yml", "docker-compose.yaml", "compose.yml",
    "compose.yaml"};

// The word is sought in lower-cased text, so it must be lower case itself. The member pointer
// picks the list that receives the finding, which lets a new service be added as one table row.
struct ComposeService {
  const char* word;
  const char* name;
  std::vector<std::string> DatabaseInventory::*list;
};

const ComposeService COMPOSE_SERVICES[] = {
    {"postgres", "PostgreSQL", &DatabaseInventory::structured_databases},
    {"mysql", "MySQL", &DatabaseInventory::structured_databases},
    {"mariadb", "MariaDB", &DatabaseInventory::structured_databases},
    {"mongodb", "MongoDB", &DatabaseInventory::unstructured_databases},
    {"couchdb", "CouchDB", &DatabaseInventory::unstructured_databases},
    {"couchbase", "Couchbase", &DatabaseInventory::unstructured_databases},
    {"neo4j", "Neo4j", &DatabaseInventory::graph_databases},
    {"redis", "Redis", &DatabaseInventory::cache_databases},
    {"qdrant", "Qdrant", &DatabaseInventory::vector_databases},
    {"milvus", "Milvus", &DatabaseInventory::vector_databases},
    {"weaviate", "Weaviate", &DatabaseInventory::vector_databases},
    {"chroma", "Chroma", &DatabaseInventory::vector_databases},
};

}  // namespace

DatabaseInventory scan_database_inventory(const fs::path& root,
                                          const std::optional<ProjectRuntimeInspection>& inspection,
                                          const std::optional<ReadmeRuntimeHints>& hints) {
  DatabaseInventory inv;
  for (const char* name : SQLITE_FILES) {
    if (!entry_exists(root / name)) continue;
    auto label = path_label(root, root / name);
    append_inventory_unique(inv.structured_databases, "SQLite 数据文件：" + label);
    append_inventory_unique(inv.evidence_files, label);
  }
  // The database entry is fixed text; the schema's path goes only to the evidence.
  if (entry_exists(root / PRISMA_SCHEMA)) {
    append_inventory_unique(inv.structured_databases, "Prisma schema：项目可能需要迁移或种子数据初始化");
    append_inventory_unique(inv.evidence_files, path_label(root, root / PRISMA_SCHEMA));
  }
  for (const char* name : COMPOSE_FILES) {
    auto text = read_project_file(root, root / name);
    // A compose file that yields no text adds nothing, not even evidence.
    if (!text) continue;
    auto label = path_label(root, root / name);
    append_inventory_unique(inv.evidence_files, label);
    auto lowered = unicode_lower(*text);
    // A plain substring search, not YAML parsing: "image: Redis:7" is lowered, matches "redis" and
    // adds one cache entry, and further mentions in the same file add none. One file can match
    // several services.
    for (const auto& service : COMPOSE_SERVICES)
      if (contains(lowered, service.word))
        append_inventory_unique(inv.*service.list, std::string(service.name) + "（来自容器编排），定义文件：" + label);
  }
  // Several matching notes still give one entry, which joins the files found above and does not
  // remove them.
  if (hints)
    for (const auto& note : hints->notes)
      if (contains(note, "数据库未启用"))
        append_inventory_unique(inv.structured_databases, "README 明确说明：数据库当前未启用");
  if (inspection) {
    for (const auto& file : inspection->env_files) append_inventory_unique(inv.local_config, "实际环境文件：" + file);
    for (const auto& file : inspection->env_templates)
      append_inventory_unique(inv.local_config, "模板环境文件：" + file);
  }
  // Compose files are listed here by presence alone, whatever services they name.
  for (const char* name : LOCAL_CONFIG_FILES)
    if (entry_exists(root / name)) append_inventory_unique(inv.local_config, path_label(root, root / name));
  return inv;
}

std::string build_handoff_database_guide(const fs::path& root,
                                         const std::optional<ProjectRuntimeInspection>& inspection,
                                         const std::optional<ReadmeRuntimeHints>& hints) {
  auto inv = scan_database_inventory(root, inspection, hints);
  struct Section {
    const char* heading;
    // Refers to the list inside the local inventory, which outlives the array, so nothing is
    // copied.
    const std::vector<std::string>& items;
    const char* fallback;
  };
  const Section sections[] = {
      {"## 结构型数据库", inv.structured_databases, "未识别到明确的结构型数据库线索"},
      {"## 非结构型数据库", inv.unstructured_databases, "未识别到明确的非结构型数据库线索"},
      {"## 图数据库", inv.graph_databases, "未识别到明确的图数据库线索"},
      {"## 缓存数据库", inv.cache_databases, "未识别到明确的缓存数据库线索"},
      {"## 向量数据库", inv.vector_databases, "未识别到明确的向量数据库线索"},
      {"## 本地配置文件", inv.local_config, "未识别到需要交接的本地配置文件"},
  };
  std::string out = "# 数据库交付\n";
  // Each heading is written even when its list is empty; the fallback goes to markdown_list along
  // with the items.
  for (const auto& s : sections) {
    out += "\n";
    out += s.heading;
    out += "\n";
    out += markdown_list(s.items, s.fallback);
    out += "\n";
  }
  return out;
}

}  // namespace halvi::project
