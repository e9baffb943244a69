#pragma once
// A project's data stores and local configuration, as a colleague taking the
// project over needs to know them, and the handoff document listing them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project/inspection.hpp"
#include "project/readme_hints.hpp"

namespace halvi::project {

struct DatabaseInventory {
  std::vector<std::string> structured_databases;
  std::vector<std::string> unstructured_databases;
  std::vector<std::string> graph_databases;
  std::vector<std::string> cache_databases;
  std::vector<std::string> vector_databases;
  std::vector<std::string> local_config;
  std::vector<std::string> evidence_files;

  bool operator==(const DatabaseInventory&) const = default;
};

// Appends unless a byte-identical entry is already there.
void append_inventory_unique(std::vector<std::string>& list, const std::string& item);

// Existence tests and whole-file reads under `root`; never fails.
DatabaseInventory scan_database_inventory(const std::filesystem::path& root,
                                          const std::optional<ProjectRuntimeInspection>& inspection,
                                          const std::optional<ReadmeRuntimeHints>& hints);

// The text of "05-数据库交付.md".
std::string build_handoff_database_guide(const std::filesystem::path& root,
                                         const std::optional<ProjectRuntimeInspection>& inspection,
                                         const std::optional<ReadmeRuntimeHints>& hints);

}  // namespace halvi::project
