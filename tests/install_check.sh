#!/usr/bin/env bash
# Installs the build into a scratch prefix and packs it as a Debian package:
# brask must land in bin/ and run, and the package must name the shared
# libraries brask links as its dependencies.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/brask" || { echo "install: no bin/brask"; exit 1; }
"$scratch/prefix/bin/brask" -version | grep -q -- "---- Version ----" || { echo "install: bin/brask does not run"; exit 1; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/*.deb)
dpkg-deb -c "$deb" | grep -q '\./usr/bin/brask$' || { echo "package: no /usr/bin/brask"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for library in libpng16-16 libxml2 libjpeg62-turbo zlib1g libc6 libstdc++6; do
  case "$depends" in
    *"$library"*) ;;
    *) echo "package: Depends lacks $library: $depends"; exit 1 ;;
  esac
done
echo "install and package: ok"
