#!/usr/bin/env bash
# Installs what is missing for building and testing, and nothing else.
#   scripts/deps.sh          packages for building and the C++ tests, and the
#                            page assets in node_modules (npm ci --omit=dev)
#   scripts/deps.sh --pages  also what the page tests need (chromium, the
#                            npm dev packages)
#   scripts/deps.sh --fuzz   also what the fuzz build needs (clang 19 and its
#                            fuzzer and sanitizer run-time libraries)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libssl-dev libargon2-dev libutf8proc-dev
          nlohmann-json3-dev libboost-dev libfmt-dev libgtest-dev libgmock-dev
          libbenchmark-dev argon2 nodejs npm ccache)
if [[ "${1:-}" == "--pages" ]]; then
  packages+=(chromium)
elif [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if [[ "$p" == "npm" ]] && command -v npm >/dev/null 2>&1; then continue; fi
  if [[ "$p" == "nodejs" ]] && command -v node >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# node_modules: the fonts and the QR-code encoder built into the pages (the
# build copies them from there); the page tests also need the dev packages.
if [[ -f package-lock.json ]]; then
  npm_args=(--omit=dev)
  [[ "${1:-}" == "--pages" ]] && npm_args=()
  if [[ ! -f node_modules/.package-lock.json ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]] ||
     { [[ "${1:-}" == "--pages" ]] && [[ ! -d node_modules/playwright-core ]]; }; then
    npm ci --no-audit --no-fund "${npm_args[@]}"
  fi
fi
