# The package tests' checks; sourced, not run.  Each prints "ok: ..." or
# "FAILED: ..."; the test ends with [ "$failures" -eq 0 ].
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else fail "$what"; fi
}
