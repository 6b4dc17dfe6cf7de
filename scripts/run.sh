#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it on the user's data folder.
#   ./scripts/run.sh [FEED_ADDRESS]        the desktop program (needs a desktop session)
#   ./scripts/run.sh host [COMMAND ...]    the headless host of the engine
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The installation's and the build's progress go to standard error: standard output is the
# program's own, for pipes and scripts.
"$top/scripts/install-deps.sh" >&2
"$top/scripts/build.sh" >&2
build="${NYRVO_BUILD_DIR:-$top/build}"
if [ "${1:-}" = "host" ]; then
  shift
  data="${XDG_DATA_HOME:-$HOME/.local/share}/Nyrvo"
  exec "$build/tools/nyrvo-host" --data "$data" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Nyrvo is a desktop program and needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Without one, the engine runs under the headless host: ./scripts/run.sh host [COMMAND ...]" >&2
  exit 1
fi
exec "$build/app/nyrvo" "$@"
