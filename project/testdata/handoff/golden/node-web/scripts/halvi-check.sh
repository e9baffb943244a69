#!/bin/sh
set -e

ROOT_DIR="$(cd "$(dirname "$0")/../.." && pwd)"
TARGET_DIR="$ROOT_DIR"/'.'

echo "[Halvi] 启动目录：$TARGET_DIR"
if [ ! -d "$TARGET_DIR" ]; then
  echo "[Halvi] 启动目录不存在"
  exit 1
fi

if [ -f "$TARGET_DIR/package.json" ]; then
  echo "[Halvi] 已检测到 package.json"
fi

if command -v npm >/dev/null 2>&1; then
  echo "[Halvi] npm 可用"
else
  echo "[Halvi] npm 不可用，请先安装 Node.js 或补充 PATH"
fi

echo '[Halvi] 预计启动命令：npm run dev'
echo "[Halvi] 已登记端口：5173"
