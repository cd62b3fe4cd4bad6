#!/usr/bin/env bash
# Configures the console and the library, tests and benchmarks off, with
# umockdev and glib out of pkg-config's sight (and so out of CMake's): the
# configuration must succeed, leave the USB emulation out, and give a build
# that compiles and links nothing of either.
#
#   configure_without_umockdev.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/pkgconfig"

# Every module pkg-config would find, but umockdev's and glib's.
IFS=: read -r -a search <<<"$(pkg-config --variable pc_path pkg-config)${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
for dir in "${search[@]}"; do
  [ -d "$dir" ] || continue
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    name="$(basename "$pc")"
    case "$name" in umockdev-*|glib-*|gobject-*|gio-*|gmodule-*|gthread-*) continue ;; esac
    [ -e "$work/pkgconfig/$name" ] || ln -s "$pc" "$work/pkgconfig/$name"
  done
done
export PKG_CONFIG_LIBDIR="$work/pkgconfig"
export PKG_CONFIG_PATH=""
if pkg-config --exists umockdev-1.0 || pkg-config --exists glib-2.0; then
  echo "umockdev or glib is still visible to pkg-config" >&2
  exit 1
fi

cmake -S "$source_dir" -B "$work/build" -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
grep -q '^QEL_WITH_USB_EMULATION:BOOL=OFF' "$work/build/CMakeCache.txt" || {
  echo "the USB emulation was not left out" >&2
  exit 1
}
# Nothing the build would compile or link reaches umockdev or glib.
if grep -rlE 'umockdev|glib-2\.0|libglib|gobject' "$work/build" --include='*.ninja' --include='Makefile' \
     --include='*.make' --include='flags.make' --include='link.txt' >/dev/null; then
  echo "the build still reaches umockdev or glib:" >&2
  grep -rlE 'umockdev|glib-2\.0|libglib|gobject' "$work/build" --include='*.ninja' --include='Makefile' \
    --include='*.make' --include='link.txt' >&2
  exit 1
fi
echo "configured without umockdev and glib: $work/build"
