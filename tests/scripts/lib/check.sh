# Sourced by the script tests: `check` compares what a step gave with what
# it should give and counts the differences in `failures`.
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected $2, got $3"
    failures=$((failures + 1))
  fi
}
