#!/usr/bin/env bash
# Checks docs/zuv41.service with systemd-analyze verify, the way systemd would
# read it once installed, and checks that docs/deploy.md shows the same unit.
#   scripts/verify-unit.sh <zuv41 program>
# Exits 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
program="$(realpath "${1:?usage: scripts/verify-unit.sh <zuv41 program>}")"
unit=docs/zuv41.service

# deploy.md shows the unit between the markers; both must stay the same.
shown="$(sed -n '/^<!-- unit file: docs\/zuv41.service -->$/,/^<!-- end of unit file -->$/p' docs/deploy.md |
         sed '1,2d;$d' | sed '$d')"
if [[ "$shown" != "$(cat "$unit")" ]]; then
  echo "docs/deploy.md does not show docs/zuv41.service as it is" >&2
  diff <(printf '%s\n' "$shown") "$unit" >&2 || true
  exit 1
fi

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi

# The unit names the installed program; verify checks that it exists, so the
# copy under test names the program just built.
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/local/bin/zuv41|$program|" "$unit" > "$dir/zuv41.service"
status=0
output="$(systemd-analyze verify --man=no "$dir/zuv41.service" 2>&1)" || status=$?
# Diagnostics about other units of the machine are not ours to judge.
ours="$(grep -F "zuv41.service" <<<"$output" || true)"
if ((status != 0)) || [[ -n "$ours" ]]; then
  echo "systemd-analyze verify failed (status $status):" >&2
  echo "$output" >&2
  exit 1
fi
echo "docs/zuv41.service: verified"
