#!/usr/bin/env bash
# Installs what the build, the program and the tests need on Debian 12, only what is
# missing, then the npm packages of every folder that has a package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev uuid-dev
  libbrotli-dev brotli libicu-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-daemon chromium sqlite3 libseccomp-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # A fresh machine often runs its automatic updates right after its first boot:
  # wait for them rather than fail on apt's lock. apt-get waits for the dpkg lock
  # itself when told to; it never waits for the package lists' lock, so an update
  # that met it once waits and tries once more.
  lock_wait=1200
  scripts/wait_for_package_manager.sh "$lock_wait"
  "${sudo_cmd[@]}" apt-get update -qq ||
    { scripts/wait_for_package_manager.sh "$lock_wait" && "${sudo_cmd[@]}" apt-get update -qq; }
  scripts/wait_for_package_manager.sh "$lock_wait"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    -o "DPkg::Lock::Timeout=$lock_wait" "${missing[@]}"
fi

# Browsers are never downloaded by npm: Chromium comes from Debian.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
for lock in */package-lock.json; do
  [ -e "$lock" ] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.qob-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    echo "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$stamp"
  fi
done
