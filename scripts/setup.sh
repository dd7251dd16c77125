#!/usr/bin/env bash
# Installs the Debian packages the build needs. Does nothing when all are there.
set -euo pipefail
packages=(
  g++ cmake ninja-build ccache mold pkg-config
  libsqlite3-dev nlohmann-json3-dev libpcre2-dev libssl-dev uuid-dev libicu-dev
  libpython3.11-dev python3.11 bubblewrap
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
