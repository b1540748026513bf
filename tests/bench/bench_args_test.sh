#!/bin/bash
# bench_args_test.sh PROGRAM...: every benchmark program answers --help with
# its usage line (status 0) and refuses an unknown argument with its usage
# line on standard error (status 2), before it starts anything; tierswap_io
# also refuses a directory it cannot use.
set -uo pipefail
failed=0
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
expect() {  # expect STATUS STREAM PROGRAM ARGS...
  local want="$1" stream="$2" status
  shift 2
  timeout 60 "$@" > "$out/stdout" 2> "$out/stderr" < /dev/null
  status=$?
  if [ "$status" != "$want" ] || ! grep -q '^usage: ' "$out/$stream"; then
    printf 'FAIL: %s: status %s (want %s), usage line on %s expected\n' "$*" "$status" "$want" "$stream"
    sed 's/^/  | /' "$out/stdout" "$out/stderr" | head -20
    failed=1
  fi
}
[ $# -gt 0 ] || { echo "no programs given" >&2; exit 1; }
for program in "$@"; do
  expect 0 stdout "$program" --help
  expect 2 stderr "$program" --no-such-argument
  case "${program##*/}" in
    tierswap_io)
      expect 2 stderr "$program" /proc
      expect 2 stderr "$program" relative/dir
      expect 2 stderr "$program" /tmp not-a-number
      ;;
  esac
done
[ "$failed" = 0 ] && echo "$# programs checked"
exit "$failed"
