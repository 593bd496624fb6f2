# Sourced by the scripts that run or build for each CPython version.
# find_python N prints the interpreter of CPython 3.N: the newest 3.N that
# pyenv has, else the system's python3.N (/usr/local/bin, /usr/bin); nothing
# when there is none, or when it is not CPython.
find_python() {
  local version=3.$1 found="" candidate=""
  if command -v pyenv >/dev/null; then
    found=$(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}\.[0-9]+$" |
            sort -V | tail -n 1 || true)
    if [ -n "$found" ] && [ -x "$(pyenv root)/versions/$found/bin/python" ]; then
      candidate="$(pyenv root)/versions/$found/bin/python"
    fi
  fi
  if [ -z "$candidate" ]; then
    for path in "/usr/local/bin/python$version" "/usr/bin/python$version"; do
      if [ -x "$path" ]; then
        candidate=$path
        break
      fi
    done
  fi
  if [ -n "$candidate" ] && "$candidate" -c 'import platform, sys
sys.exit(platform.python_implementation() != "CPython")' 2>/dev/null; then
    echo "$candidate"
  fi
}

# test_venvs prints the environments that scripts/python-tests.sh made in
# build/ of the working folder (build/venv-3.N, and build/venv-portable-3.N
# over the portable backend), the newest CPython first; nothing, and success,
# when there are none.
test_venvs() {
  { ls -d build/venv-3.* build/venv-portable-3.* 2>/dev/null || true; } |
    awk -F- '{ print $NF " " $0 }' | sort -rV | cut -d' ' -f2
}

# tool_python MODULE prints the interpreter that runs a development tool (ruff,
# mypy): $PYTHON when set; else the newest of the environments that
# scripts/python-tests.sh makes (test_venvs) that has MODULE; else the
# build's environment build/venv. The caller checks that it has MODULE.
tool_python() {
  local module=$1 venv=""
  if [ -n "${PYTHON:-}" ]; then
    echo "$PYTHON"
    return
  fi
  for venv in $(test_venvs); do
    if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c "import $module" 2>/dev/null; then
      echo "$venv/bin/python"
      return
    fi
  done
  echo build/venv/bin/python
}
