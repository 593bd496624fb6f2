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
