/*
 * Builds throwaway directories with TempDir, scans them and compares whole lists, so both the
 * wording and the order of the entries are pinned. Expected texts are written out in full: a
 * changed label, a reordered check or a lost duplicate rule shows up as a failure. Only one test
 * passes an inspection and README hints, and it fills them by hand, so the other results come from
 * the files alone.
 */
#include "project/database_inventory.hpp"

#include <gtest/gtest.h>

#include "project/test_support.hpp"

namespace halvi::project {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

// The file name is part of the text, so Redis in two compose files makes two different entries and
// duplicate removal keeps both.
std::string compose_line(const std::string& service, const std::string& file) {
  return service + "（来自容器编排），定义文件：" + file;
}

TEST(DatabaseInventory, EmptyDirectoryShowsEveryFallback) {
  TempDir dir;
  EXPECT_EQ(scan_database_inventory(dir.path(), std::nullopt, std::nullopt), DatabaseInventory{});
  // The guide takes the same arguments as the scan. With nothing found, each section still appears
  // with its own fallback line, and evidence_files gets no section here.
  EXPECT_EQ(build_handoff_database_guide(dir.path(), std::nullopt, std::nullopt),
            "# 数据库交付\n\n"
            "## 结构型数据库\n- 未识别到明确的结构型数据库线索\n\n"
            "## 非结构型数据库\n- 未识别到明确的非结构型数据库线索\n\n"
            "## 图数据库\n- 未识别到明确的图数据库线索\n\n"
            "## 缓存数据库\n- 未识别到明确的缓存数据库线索\n\n"
            "## 向量数据库\n- 未识别到明确的向量数据库线索\n\n"
            "## 本地配置文件\n- 未识别到需要交接的本地配置文件\n");
}

TEST(DatabaseInventory, ListsStoresInScanOrder) {
  TempDir dir;
  dir.mkdir("db.sqlite");  // only existence counts
  dir.write("prisma/dev.db", "");
  dir.write("prisma/schema.prisma", "");
  // POSTGRES_PASSWORD is the only usable trace of PostgreSQL and Redis has a bitnami/ prefix, so a
  // service must be found inside a longer word and whatever its case.
  dir.write("docker-compose.yml", "POSTGRES_PASSWORD: x\nimage: mysql\nalso: mariadb\nchromadb\nbitnami/redis\n");
  dir.write("compose.yml", "image: redis\nmongodb neo4j couchdb couchbase qdrant milvus weaviate\n");
  // It still appears in local_config, which needs existence only, but gives no PostgreSQL line and
  // no evidence entry.
  dir.write("compose.yaml", std::string("postgres \xff\xfe"));  // not UTF-8: not read
  dir.write(".nvmrc", "20");
  dir.write("Dockerfile", "");
  ProjectRuntimeInspection inspection;
  inspection.env_files = {".env", "web/.env"};
  inspection.env_templates = {".env.example"};
  ReadmeRuntimeHints hints;
  // The repeated database note must give a single line, and the backend note must give none.
  hints.notes = {"README 标记数据库未启用", "README 标记后端未启用", "README 标记数据库未启用"};

  auto inv = scan_database_inventory(dir.path(), inspection, hints);
  EXPECT_EQ(inv.structured_databases,
            (Lines{"SQLite 数据文件：db.sqlite", "SQLite 数据文件：prisma/dev.db",
                   "Prisma schema：项目可能需要迁移或种子数据初始化", compose_line("PostgreSQL", "docker-compose.yml"),
                   compose_line("MySQL", "docker-compose.yml"), compose_line("MariaDB", "docker-compose.yml"),
                   "README 明确说明：数据库当前未启用"}));
  EXPECT_EQ(inv.unstructured_databases,
            (Lines{compose_line("MongoDB", "compose.yml"), compose_line("CouchDB", "compose.yml"),
                   compose_line("Couchbase", "compose.yml")}));
  EXPECT_EQ(inv.graph_databases, Lines{compose_line("Neo4j", "compose.yml")});
  EXPECT_EQ(inv.cache_databases,
            (Lines{compose_line("Redis", "docker-compose.yml"), compose_line("Redis", "compose.yml")}));
  EXPECT_EQ(inv.vector_databases,
            (Lines{compose_line("Chroma", "docker-compose.yml"), compose_line("Qdrant", "compose.yml"),
                   compose_line("Milvus", "compose.yml"), compose_line("Weaviate", "compose.yml")}));
  // Order is fixed: environment files, templates, then the well-known file names.
  EXPECT_EQ(inv.local_config, (Lines{"实际环境文件：.env", "实际环境文件：web/.env", "模板环境文件：.env.example",
                                     ".nvmrc", "Dockerfile", "docker-compose.yml", "compose.yml", "compose.yaml"}));
  // Each file is listed once, although docker-compose.yml alone yields five services.
  EXPECT_EQ(inv.evidence_files,
            (Lines{"db.sqlite", "prisma/dev.db", "prisma/schema.prisma", "docker-compose.yml", "compose.yml"}));
}

TEST(DatabaseInventory, AppendKeepsFirstOfByteIdenticalEntries) {
  Lines list;
  for (const char* item : {"a", "b", "a", "A", "a "}) append_inventory_unique(list, item);
  EXPECT_EQ(list, (Lines{"a", "b", "A", "a "}));
}

TEST(DatabaseInventory, ComposeFilesAreReadOnlyWhenRegular) {
  TempDir dir;
  // A directory with a compose file's name counts as local configuration because it exists, but
  // there is nothing in it to read as text.
  dir.mkdir("docker-compose.yml");
  dir.write("elsewhere.yml", "redis");
  std::filesystem::create_symlink(dir / "elsewhere.yml", dir / "compose.yml");  // a link to a file is fine
  auto inv = scan_database_inventory(dir.path(), std::nullopt, std::nullopt);
  EXPECT_EQ(inv.cache_databases, Lines{compose_line("Redis", "compose.yml")});
  EXPECT_EQ(inv.evidence_files, Lines{"compose.yml"});
  EXPECT_EQ(inv.local_config, (Lines{"docker-compose.yml", "compose.yml"}));
}

}  // namespace
}  // namespace halvi::project
