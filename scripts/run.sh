#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it on the user's data folder.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build="${NYRVO_BUILD_DIR:-$top/build}"
data="${XDG_DATA_HOME:-$HOME/.local/share}/Nyrvo"
if [ -x "$build/tools/nyrvo-host" ]; then
  exec "$build/tools/nyrvo-host" --data "$data" "$@"
fi
echo "Nyrvo: the engine libraries are built in $build; no runnable host exists yet."
echo "Built test programs:"
find "$build/tests" -maxdepth 3 -type f -executable -name '*_test' -printf '  %P\n' | sort
