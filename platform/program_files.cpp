/*
 * Locates the program's own files from the path of the running executable, so that no absolute
 * install path is needed.
 */
#include "platform/program_files.hpp"

#include "base/group_guard.hpp"
#include "base/os_error.hpp"

namespace halvi {

namespace fs = std::filesystem;

namespace {
#ifndef HALVI_INSTALLED_RESOURCES
#error "HALVI_INSTALLED_RESOURCES: the resource directory relative to the installed program's directory"
#endif

// The error code overload keeps a failed check, such as a denied directory, from throwing; it
// counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
}  // namespace

Result<fs::path> executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return exe;
}

fs::path installed_resources_relative() { return HALVI_INSTALLED_RESOURCES; }

fs::path resource_dir_of(const fs::path& program_dir) {
  // Folds the parent steps away by text alone: /opt/bin joined with ../share becomes /opt/share,
  // without touching the disk.
  auto installed = (program_dir / installed_resources_relative()).lexically_normal();
  if (present(installed)) return installed;
  if (auto build_tree = program_dir / "resources"; present(build_tree)) return build_tree;
  return installed;
}

Result<fs::path> resource_dir() { return resource_dir_of(TRY(executable_path()).parent_path()); }

Result<fs::path> group_guard_program() { return TRY(executable_path()).parent_path() / GROUP_GUARD_PROGRAM; }

}  // namespace halvi
