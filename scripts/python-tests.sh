#!/usr/bin/env bash
# Builds the package and runs the Python tests on this machine's python3 and,
# when pyenv has them, on the oldest and the newest CPython that the binding
# supports (3.7 and 3.13).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

interpreters=("$(command -v python3)")
if command -v pyenv >/dev/null; then
  for v in 3.7 3.13; do
    found=$(pyenv versions --bare 2>/dev/null | grep -E "^${v//./\\.}(\.|$)" | sort -V | tail -n 1 || true)
    if [ -n "$found" ]; then
      interpreters+=("$(pyenv root)/versions/$found/bin/python")
    else
      echo "python tests: no CPython $v here, skipped"
    fi
  done
fi

status=0
for py in "${interpreters[@]}"; do
  ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="$root/build/venv-$ver"
  echo "=== Python tests on CPython $ver"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
  "$venv/bin/python" -m pip install -q "$root[test]"
  set +e
  (cd "$root/build" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
  rc=$?
  set -e
  [ $rc -eq 0 ] || status=1
done
exit $status
