#!/usr/bin/env bash
# Builds the documentation site into build/docs (build/docs/index.html is its
# landing page), entirely offline and in strict mode: a warning, a broken
# internal link or a missing reference target fails the build; then checks
# that the site needs no network and names only datums the stand-in serves.
#
#   bash scripts/docs.sh            # makes build/venv-docs with simwire and the docs tools
#   PYTHON=build/venv-3.13/bin/python bash scripts/docs.sh
#                                   # uses an environment that has both already
#
# The reference pages that have a source of truth elsewhere (the command's
# parser, the status codes, the configuration keys) are generated first into
# docs/reference/generated/, which git ignores.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${PYTHON:-}" ]; then
  bash scripts/setup-build.sh
  source scripts/find-python.sh
  base=""
  for minor in 13 12 11 10 9; do
    base=$(find_python "$minor")
    [ -n "$base" ] && break
  done
  if [ -z "$base" ]; then
    echo "docs: needs CPython 3.9 or later (the site generator does)" >&2
    exit 1
  fi
  venv=$root/build/venv-docs
  stamp=$venv/.simwire-installed
  [ -x "$venv/bin/python" ] || "$base" -m venv "$venv"
  if [ ! -f "$stamp" ] || [ -n "$(find src python cmake CMakeLists.txt pyproject.toml \
                                     -newer "$stamp" -print -quit)" ]; then
    rm -f "$stamp"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
    # pytest and selenium: the checks of the built site below.
    "$venv/bin/python" -m pip install -q "$root[docs]" pytest selenium
    touch "$stamp"
  fi
  PYTHON=$venv/bin/python
fi

# The checks below run from build/, so a relative interpreter (as
# find-python.sh's tool_python gives) is made absolute here.
case $PYTHON in
  /*) ;;
  */*) PYTHON=$root/$PYTHON ;;
esac
"$PYTHON" scripts/docs/generate.py docs/reference/generated
rm -rf build/docs
NO_MKDOCS_2_WARNING=1 "$PYTHON" -m mkdocs build --strict --quiet --config-file mkdocs.yml --site-dir build/docs
echo "docs: built build/docs/index.html"

# The site needs no network: no page loads anything from another host, and a
# headless Chromium with no network finds pages with the search, opened from
# the folder and served. Every datum the pages name is one the stand-in serves.
(cd build && SIMWIRE_DOCS_SITE="$root/build/docs" "$PYTHON" -m pytest -q -p no:cacheprovider \
  "$root/tests/python/docs/test_site.py" "$root/tests/python/docs/test_datum_names.py")
