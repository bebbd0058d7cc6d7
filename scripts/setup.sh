#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on Debian 12. Safe to run again:
# apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  nlohmann-json3-dev libicu-dev libbrotli-dev libzip-dev libpng-dev
  libgtk-3-dev libgdk-pixbuf-2.0-dev libwebkit2gtk-4.1-dev libx11-dev libxext-dev libxfixes-dev libxi-dev libxdamage-dev libxtst-dev
  libpulse-dev libsoxr-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool xdg-utils unzip openbox
  libatspi2.0-dev at-spi2-core dbus-daemon
  pulseaudio pulseaudio-utils espeak-ng sox
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js with its npm may come from elsewhere; Debian's is only the fall-back.
command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -d pages/node_modules ] || [ pages/package-lock.json -nt pages/node_modules/.package-lock.json ]; then
  (cd pages && npm ci --no-audit --no-fund)
fi
