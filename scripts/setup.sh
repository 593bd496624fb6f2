#!/usr/bin/env bash
# Kept for scripts that still call it: the same as scripts/setup-tests.sh.
# What building alone needs is checked by scripts/setup-build.sh.
exec bash "$(dirname "$0")/setup-tests.sh" "$@"
