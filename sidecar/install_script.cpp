#include "sidecar/cli_install.hpp"

namespace halvi::sidecar {

// The installer run by install_cli. It installs only the program it is
// given (the copy shipped beside the host) and never downloads anything.
const char* const INSTALL_SCRIPT = R"SCRIPT(#!/usr/bin/env bash
set -euo pipefail

RED='\033[0;31m'
ORANGE='\033[38;5;214m'
MUTED='\033[0;2m'
NC='\033[0m'

usage() {
  cat <<EOF
Halvi CLI installer

Usage: install.sh [options]

Options:
    -h, --help              Display this help message
    -v, --version <version> Install a specific version (e.g., 1.0.180)
    -b, --binary <path>     Install from a local binary instead of downloading
        --no-modify-path    Don't modify shell config files (.zshrc, .bashrc, etc.)

Examples:
    install.sh --binary /opt/halvi/halvi-cli
    install.sh --binary ./halvi-cli --no-modify-path
    install.sh --help
EOF
}

# Errors go to standard error too, so a caller keeping only that sees why.
fail() {
  printf "${RED}%s${NC}\n" "$1"
  printf '%s\n' "$1" >&2
  exit 1
}

requested_version=${VERSION:-}
binary_path=""
no_modify_path=false

while [[ $# -gt 0 ]]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    -v | --version)
      if [[ -n "${2:-}" ]]; then
        requested_version="${2#v}"
        shift 2
      else
        fail "Error: --version requires a version argument"
      fi
      ;;
    -b | --binary)
      if [[ -n "${2:-}" ]]; then
        binary_path="$2"
        shift 2
      else
        fail "Error: --binary requires a path argument"
      fi
      ;;
    --no-modify-path)
      no_modify_path=true
      shift
      ;;
    *)
      printf "${ORANGE}Warning: Unknown option '%s'${NC}\n" "$1" >&2
      shift
      ;;
  esac
done

INSTALL_DIR="$HOME/.halvi/bin"
mkdir -p "$INSTALL_DIR"

if [[ -z "$binary_path" ]]; then
  fail "Error: no local binary given (--binary); this installer does not download${requested_version:+ version $requested_version}"
fi
if [[ ! -f "$binary_path" ]]; then
  fail "Error: Binary not found at ${binary_path}"
fi

echo ""
printf "${MUTED}Installing halvi from: ${NC}%s\n" "$binary_path"
# Copied beside the target and renamed over it: a running older copy is
# never overwritten in place.
tmp_bin=$(mktemp "$INSTALL_DIR/.halvi.XXXXXX")
trap 'rm -f "$tmp_bin"' EXIT
cp "$binary_path" "$tmp_bin"
chmod 755 "$tmp_bin"
mv -f "$tmp_bin" "$INSTALL_DIR/halvi"
trap - EXIT

manual() {
  printf "${MUTED}Manually add the directory to %s (or similar):${NC}\n" "$1"
  printf '  %s\n' "$2"
}

add_to_path() {
  local config_file=$1 command=$2 target dir tmp
  # A start-up file that is a link stays a link: its target is rewritten.
  target=$(readlink -f -- "$config_file")
  if grep -Fxq -- "$command" "$target"; then
    printf "${MUTED}Command already exists in ${NC}%s${MUTED}, skipping write.${NC}\n" "$config_file"
    return
  fi
  if [[ ! -w "$target" ]]; then
    manual "$config_file" "$command"
    return
  fi
  # Rewritten whole through a temporary file and a rename, so a crash never
  # leaves it half written.
  dir=$(dirname -- "$target")
  if ! tmp=$(mktemp "$dir/.halvi-path.XXXXXX" 2>/dev/null); then
    manual "$config_file" "$command"
    return
  fi
  { cat -- "$target"; printf '\n# halvi\n%s\n' "$command"; } >"$tmp"
  chmod --reference="$target" "$tmp"
  sync -- "$tmp" 2>/dev/null || true
  mv -f -- "$tmp" "$target"
  sync -- "$dir" 2>/dev/null || true
  printf "${MUTED}Successfully added ${NC}halvi ${MUTED}to \$PATH in ${NC}%s\n" "$config_file"
}

if [[ "$no_modify_path" != "true" ]]; then
  XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$HOME/.config}
  current_shell=$(basename -- "${SHELL:-sh}")
  case $current_shell in
    fish) config_files=("$HOME/.config/fish/config.fish") ;;
    zsh) config_files=("${ZDOTDIR:-$HOME}/.zshrc" "${ZDOTDIR:-$HOME}/.zshenv" "$XDG_CONFIG_HOME/zsh/.zshrc" "$XDG_CONFIG_HOME/zsh/.zshenv") ;;
    bash) config_files=("$HOME/.bashrc" "$HOME/.bash_profile" "$HOME/.profile" "$XDG_CONFIG_HOME/bash/.bashrc" "$XDG_CONFIG_HOME/bash/.bash_profile") ;;
    ash | sh) config_files=("$HOME/.ashrc" "$HOME/.profile" "/etc/profile") ;;
    *) config_files=("$HOME/.bashrc" "$HOME/.bash_profile" "$XDG_CONFIG_HOME/bash/.bashrc" "$XDG_CONFIG_HOME/bash/.bash_profile") ;;
  esac

  config_file=""
  for file in "${config_files[@]}"; do
    if [[ -f "$file" ]]; then
      config_file=$file
      break
    fi
  done

  export_line="export PATH=$INSTALL_DIR:\$PATH"
  if [[ -z "$config_file" ]]; then
    printf "No config file found for %s. You may need to manually add to PATH:\n" "$current_shell"
    printf '  %s\n' "$export_line"
  elif [[ ":$PATH:" != *":$INSTALL_DIR:"* ]]; then
    case $current_shell in
      fish) add_to_path "$config_file" "fish_add_path $INSTALL_DIR" ;;
      zsh | bash | ash | sh) add_to_path "$config_file" "$export_line" ;;
      *) manual "$config_file" "$export_line" ;;
    esac
  fi
fi

echo ""
printf "${MUTED}  halvi is installed in ${NC}%s\n" "$INSTALL_DIR"
echo ""
printf "${MUTED}To start, open a project directory and run:${NC}\n"
echo ""
echo "  cd <project>"
echo "  halvi"
echo ""
echo "See your distribution README for documentation."
echo ""
echo ""
exit 0
)SCRIPT";

}  // namespace halvi::sidecar
