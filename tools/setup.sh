#!/usr/bin/env bash
# Installs what the Linux build, its tests and the Windows cross-build need,
# from Debian's archive. Safe to run again.
set -euo pipefail

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

linux_packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libcli11-dev
  libbenchmark-dev nlohmann-json3-dev valgrind jq util-linux libcpp-httplib-dev chromium
  fonts-liberation)
windows_packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386 googletest unzip)

missing() {
  local wanted=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      wanted+=("$package")
  done
  echo "${wanted[@]:-}"
}

want="linux"
[ "${1:-}" = "--windows" ] && want="windows"

packages=("${linux_packages[@]}")
if [ "$want" = windows ]; then
  dpkg --print-foreign-architectures | grep -q i386 || as_root dpkg --add-architecture i386
  packages+=("${windows_packages[@]}")
fi

todo=$(missing "${packages[@]}")
if [ -n "$todo" ]; then
  as_root apt-get update -q
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $todo
fi
