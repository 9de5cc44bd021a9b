#!/usr/bin/env bash
# Installs the Debian packages that building and testing Halvo need, and only
# those that are missing, so a second run returns at once without apt-get.
set -euo pipefail

packages=(cmake ninja-build g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev
          libxml2-utils zlib1g-dev libminizip-dev libjpeg-dev python3)
# PNG pictures of a level, and dpkg-shlibdeps for the Debian package's dependencies.
packages+=(libpng-dev dpkg-dev)
# Embree, the yardstick of the tracer benchmark.
packages+=(libembree-dev)

# dpkg -s also succeeds for a removed package whose configuration files are
# left behind, so ask for the exact installed state.
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done

# A test checks that numbers are written with a decimal point whatever the
# locale, so it needs one locale with a decimal comma.
need_locale=0
locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8' || need_locale=1
if [ "$need_locale" -eq 1 ] && [ "$(dpkg-query -W -f='${Status}' locales 2>/dev/null || true)" != "install ok installed" ]; then
  missing+=(locales)
fi

if [ ${#missing[@]} -eq 0 ] && [ "$need_locale" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages and the test locale are installed"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing ${missing[*]:-the de_DE.UTF-8 locale}; run this script as root or install sudo" >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ "$need_locale" -eq 1 ]; then
  # Listed in locale.gen, so that locale-gen keeps it when it runs again.
  echo "install-deps: generating the de_DE.UTF-8 locale"
  # Only a test needs it, and that test skips without it: never fail the set-up here.
  { grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
      echo 'de_DE.UTF-8 UTF-8' | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null; } &&
    "${as_root[@]}" locale-gen || echo "install-deps: could not generate de_DE.UTF-8; its test will be skipped" >&2
fi
