# A build's progress in a few lines: its whole output goes to a log, and
# one line is printed at each quarter of ninja's "[done/total]" status
# lines. A failed build prints its whole log.

# build_step_count BUILD TARGET...: the steps of the targets' build from
# scratch, as ninja lists them; "" when BUILD is not a ninja build (or ninja
# is missing). A dry run cannot count what is left: with CMake's checked
# globs it stops at the manifest's check, which always runs.
build_step_count() {
  local build="$1"
  shift
  if [ ! -f "$build/build.ninja" ] || ! command -v ninja > /dev/null; then
    return 0
  fi
  ninja -C "$build" -t commands "$@" 2> /dev/null | grep -c . || true
}

# build_quietly LOG COMMAND...: runs COMMAND with its standard output and
# error appended to LOG, printing "   DONE of TOTAL steps" at each quarter;
# on failure LOG follows on standard error. COMMAND's exit status.
build_quietly() {
  local log="$1"
  shift
  local -
  set +e
  "$@" 2>&1 | tee -a "$log" | awk '
    # CMake checking its manifest comes before the build, counted apart.
    /^\[[0-9]+\/[0-9]+\] Re-(checking globbed directories|running CMake)/ { next }
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), step, "/")
      if (step[2] != total) {
        total = step[2]
        shown = 0
      }
      if (step[2] > 0) {
        quarter = int(step[1] * 4 / step[2])
        if (quarter > shown) {
          shown = quarter
          printf "   %d of %d steps\n", step[1], step[2]
          fflush()
        }
      }
    }'
  local status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    {
      printf -- '--- the build failed (exit status %s); its output (%s):\n' "$status" "$log"
      cat "$log"
      printf -- '--- end of the build output\n'
    } >&2
  fi
  return "$status"
}
