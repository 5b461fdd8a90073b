#!/usr/bin/env bash
# Installs into a staging folder and checks what lands there: files, modes, the desktop entry,
# the launcher's log directory and the udev rule's syntax.
#   deploy_install_test.sh <build-dir>
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=/usr
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null

for entry in /usr/bin/pellion:755 /usr/bin/pellion-launch:755 /usr/bin/pellion-setup-queue:755 \
             /usr/bin/pellion-setup-metrics:755 /usr/bin/pellion-setup-scanner:755 \
             /usr/bin/pellion-setup-plant-db:755 \
             /etc/default/pellion:644 \
             /usr/share/applications/pellion.desktop:644 \
             /usr/share/icons/hicolor/64x64/apps/pellion.png:644 \
             /usr/lib/udev/rules.d/70-pellion-scanner.rules:644; do
    path=${entry%%:*} want=${entry##*:}
    if [ ! -f "$stage$path" ]; then fail "$path not installed"; continue; fi
    mode=$(stat -c %a "$stage$path")
    [ "$mode" = "$want" ] || fail "$path has mode $mode, want $want"
done

desktop=$stage/usr/share/applications/pellion.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the entry"
grep -qx 'Name=Pellion' "$desktop" || fail "desktop entry name"
grep -qx 'Terminal=false' "$desktop" || fail "desktop entry Terminal"
grep -qx 'Icon=pellion' "$desktop" || fail "desktop entry icon"
grep -qx 'Exec=/usr/bin/pellion-launch' "$desktop" || fail "desktop entry Exec"

# The launcher, pointed at a stand-in binary that prints its log directory.
fake=$stage/fake-pellion
printf '#!/bin/sh\necho "$PELLION_LOG_DIR"\n' >"$fake"
chmod +x "$fake"
sed "s|/usr/bin/pellion\"|$fake\"|" "$stage/usr/bin/pellion-launch" >"$stage/launch"
chmod +x "$stage/launch"
got=$(env -u PELLION_LOG_DIR -u PELLION_STATE_DIR -u XDG_STATE_HOME HOME=/home/op "$stage/launch")
[ "$got" = /home/op/.local/state/pellion ] || fail "launcher default log dir: $got"
got=$(env -u PELLION_LOG_DIR -u PELLION_STATE_DIR XDG_STATE_HOME=/xdg HOME=/home/op "$stage/launch")
[ "$got" = /xdg/pellion ] || fail "launcher XDG log dir: $got"
got=$(env -u PELLION_LOG_DIR PELLION_STATE_DIR=/plant XDG_STATE_HOME=/xdg HOME=/home/op "$stage/launch")
[ "$got" = /plant ] || fail "launcher log dir beside the state folder: $got"
got=$(env PELLION_LOG_DIR=/given HOME=/home/op "$stage/launch")
[ "$got" = /given ] || fail "launcher must keep PELLION_LOG_DIR: $got"

# The shipped settings file: every setting the program lists, commented out, one line each,
# and nothing it would take.
shipped=$stage/etc/default/pellion
grep -q '^PELLION_' "$shipped" && fail "the shipped settings file sets something"
for setting in $("$stage/usr/bin/pellion" --help | sed -n 's/^  \(PELLION_[A-Z_]*\) .*/\1/p'); do
    [ "$(grep -c "^#$setting=" "$shipped")" = 1 ] || fail "settings file: no one line for $setting"
done
grep -qx "settings_file=\${PELLION_SETTINGS_FILE:-/etc/default/pellion}" \
    "$stage/usr/bin/pellion-launch" || fail "the launcher does not read /etc/default/pellion"

# The launcher reads the settings file as data: comments, blank lines, quotes, lines that try
# to run a command (none runs, and a setting's is not taken), and the environment wins. What it
# did not take it hands to the station.
printf '#!/bin/sh\nfor v in PELLION_PRINTER_URI PELLION_SHIFTS PELLION_SCANNER PELLION_COMPANION_URL PELLION_SOUND PELLION_FROM_FILE PELLION_SETTINGS_REPORT; do printenv "$v" || echo "$v unset"; done\n' >"$fake"
ran=$stage/ran
cat >"$stage/settings" <<SETTINGS
# a comment

   PELLION_PRINTER_URI="ipp://127.0.0.1:631/printers/QL-800-2"
PELLION_SHIFTS='07:00,15:00,23:00'
#PELLION_SOUND=off
PELLION_SCANNER=\$(touch $ran)
PELLION_COMPANION_URL=http://127.0.0.1:8001; touch $ran
touch $ran
PATH=/nowhere
PELLION_SOUND=off
SETTINGS
got=$(env -u PELLION_PRINTER_URI -u PELLION_SHIFTS -u PELLION_SCANNER -u PELLION_COMPANION_URL \
      PELLION_SOUND=on PELLION_SETTINGS_FILE="$stage/settings" HOME=/home/op "$stage/launch" \
      2>"$stage/launch-err")
tab=$(printf '\t')
want="ipp://127.0.0.1:631/printers/QL-800-2
07:00,15:00,23:00
PELLION_SCANNER unset
PELLION_COMPANION_URL unset
on
PELLION_PRINTER_URI PELLION_SHIFTS
bad${tab}PELLION_SCANNER${tab}6${tab}a character the shell would treat as code (a value with it goes in '...'): \"PELLION_SCANNER=\$(touch $ran)\"
bad${tab}PELLION_COMPANION_URL${tab}7${tab}a character the shell would treat as code (a value with it goes in '...'): \"PELLION_COMPANION_URL=http://127.0.0.1:8001; touch $ran\"
warning${tab}-${tab}8${tab}not a setting, ignored: \"touch $ran\"
warning${tab}-${tab}9${tab}unknown setting PATH, ignored"
[ "$got" = "$want" ] || fail "launcher settings: got
$got
want
$want"
[ ! -e "$ran" ] || fail "the launcher ran a command from the settings file"
[ ! -s "$stage/launch-err" ] || fail "the launcher wrote on stderr: $(cat "$stage/launch-err")"

# The udev rule: udevadm verify where systemd has it, otherwise a check of every key.
rule=$stage/usr/lib/udev/rules.d/70-pellion-scanner.rules
if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rule" || fail "udevadm verify rejects the rule"
else
    python3 - "$rule" <<'PY' || fail "udev rule syntax"
import re, sys
keys = {"ACTION", "SUBSYSTEM", "KERNEL", "ENV", "ATTRS", "ATTR", "TAG", "SUBSYSTEMS", "DRIVERS"}
clause = re.compile(r'^\s*([A-Z]+)(\{[A-Za-z0-9_]+\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*$')
lines = [l for l in open(sys.argv[1]) if l.strip() and not l.lstrip().startswith("#")]
assert lines, "no rule"
for line in lines:
    parts = line.strip().split('", ')
    parts = [p if p.endswith('"') else p + '"' for p in parts]
    seen = []
    for p in parts:
        m = clause.match(p)
        assert m, f"bad clause: {p}"
        key, attr, op, value = m.groups()
        assert key in keys, f"unknown key {key}"
        assert (attr is not None) == (key in {"ENV", "ATTR", "ATTRS"}), f"attribute on {key}"
        seen.append((key, attr, op, value))
    assert ("TAG", None, "+=", "uaccess") in seen, "no uaccess tag"
    assert ("ENV", "{ID_SERIAL}", "==", "ADESSO_NuScan*") in seen, "not limited to the scanner"
    assert ("SUBSYSTEM", None, "==", "input") in seen
PY
fi

[ "$failures" -eq 0 ] || exit 1
echo "install checks passed"
