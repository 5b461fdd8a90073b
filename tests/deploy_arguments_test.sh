#!/usr/bin/env bash
# The program's command line: --help and --version answer without a display or a log, any
# other argument is refused with one line and status 2. --export-journal with a bad date or
# without a journal says so in one line and exits with status 2, also without a log.
#   deploy_arguments_test.sh <pellion> <version>
set -euo pipefail
pellion=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Runs the program without a display, with its log pointed into the work folder.
run() {
    set +e
    env -u DISPLAY -u WAYLAND_DISPLAY PELLION_LOG_DIR="$work/log" PELLION_STATE_DIR="$work/state" \
        "$pellion" "$@" \
        >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

# arguments | status | what stdout starts with (nothing: empty) | lines on stderr
while IFS='|' read -r args want_status want_out want_err_lines; do
    read -r -a argv <<<"$args"
    run "${argv[@]}"
    [ "$status" = "$want_status" ] || fail "'$args': status $status, want $want_status"
    if [ -z "$want_out" ]; then
        [ ! -s "$work/out" ] || fail "'$args': printed to stdout: $(cat "$work/out")"
    else
        first=$(head -1 "$work/out")
        grep -q "^$want_out" <<<"$first" || fail "'$args': stdout starts '$first'"
    fi
    [ "$(wc -l <"$work/err")" = "$want_err_lines" ] || fail "'$args': stderr '$(cat "$work/err")'"
    [ ! -e "$work/log" ] || fail "'$args' wrote a log"
done <<TABLE
--version|0|pellion $version\$|0
--help|0|Usage: pellion|0
-h|0|Usage: pellion|0
--verbose|2||1
-v|2||1
--version --help|2||1
--help extra|2||1
--export-journal|2||1
--export-journal --since 2024-13-01|2||1
--export-journal --until|2||1
--export-journal --since 2024-05-02 extra|2||1
TABLE

run --version
[ "$(wc -l <"$work/out")" = 1 ] || fail "--version prints more than one line"
run --help
# Every setting with its default, two lines each, below the options.
[ "$(wc -l <"$work/out")" -le 40 ] || fail "--help is longer than two screens"
for setting in PELLION_COMPANION_URL PELLION_PRINTER_URI PELLION_SCANNER PELLION_SHIFTS \
               PELLION_SOUND PELLION_LOG_DIR PELLION_STATE_DIR PELLION_METRICS_DIR \
               PELLION_SCANNER_DIR; do
    grep -A1 "^  $setting " "$work/out" | grep -q "default: " ||
        fail "--help does not give $setting with its default"
done
grep -q -- --check-settings "$work/out" || fail "--help does not list --check-settings"
grep -q -- --export-journal "$work/out" || fail "--help does not list --export-journal"
run --bogus
grep -qx "pellion: unexpected argument '--bogus' (try 'pellion --help')" "$work/err" ||
    fail "error line: $(cat "$work/err")"
run --help extra
grep -q "'extra'" "$work/err" || fail "error names the wrong argument: $(cat "$work/err")"

[ "$failures" -eq 0 ] || exit 1
echo "argument checks passed"
