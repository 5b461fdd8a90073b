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
             /usr/bin/pellion-setup-metrics:755 \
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
got=$(env -u PELLION_LOG_DIR -u XDG_STATE_HOME HOME=/home/op "$stage/launch")
[ "$got" = /home/op/.local/state/pellion ] || fail "launcher default log dir: $got"
got=$(env -u PELLION_LOG_DIR XDG_STATE_HOME=/xdg HOME=/home/op "$stage/launch")
[ "$got" = /xdg/pellion ] || fail "launcher XDG log dir: $got"
got=$(env PELLION_LOG_DIR=/given HOME=/home/op "$stage/launch")
[ "$got" = /given ] || fail "launcher must keep PELLION_LOG_DIR: $got"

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
