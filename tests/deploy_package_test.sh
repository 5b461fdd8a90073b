#!/usr/bin/env bash
# Checks the station's Debian package: control fields, file list and modes, the maintainer
# scripts, the program inside it, and lintian.
#   deploy_package_test.sh <package.deb> <version> <source-dir>
# Builds the package with scripts/package when the file is not there yet.
set -euo pipefail
deb=$1 version=$2 source=$3
if [ ! -f "$deb" ]; then
    PACKAGE_DIR=$(dirname "$deb") "$source/scripts/package" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
for entry in Package=pellion "Version=$version" Architecture=amd64 Section=misc \
             Priority=optional Recommends=printer-driver-ptouch \
             "Suggests=prometheus-node-exporter, postgresql-client"; do
    name=${entry%%=*} want=${entry#*=}
    got=$(field "$name")
    [ "$got" = "$want" ] || fail "$name is '$got', want '$want'"
done
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)'"
description=$(field Description)
[[ ${description%%$'\n'*} == "assembly line station"* ]] || fail "Description summary"
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "Description has no long text"
# Depends: computed from the program's libraries, plus the print server and setfacl for the
# metrics set-up; the sound server's client library but no sound server; no font package.
depends=$(field Depends)
IFS=',' read -r -a deps <<<"$depends"
# (Here-strings, not pipes: `grep -q` ending early would fail the pipe under pipefail.)
names=""
for d in "${deps[@]}"; do d=${d# }; names+="${d%% *}"$'\n'; done
for want in cups acl libc6 libstdc++6 libcups2 libglfw3 libevdev2 libhpdf-2.3.0 libicu72 \
            libqrcodegencpp1 libopengl0 libfmt9 libspdlog1.10-fmt9 libpulse0; do
    grep -qx "$want" <<<"$names" || fail "Depends lacks $want: $depends"
done
grep -q '^fonts-' <<<"$names" && fail "Depends names a font package: $depends"
grep -qE '^(pulseaudio|pipewire)' <<<"$names" && fail "Depends names a sound server: $depends"
[[ $depends =~ libc6\ \(\>=\ [0-9.]+\) ]] || fail "Depends not versioned by dpkg-shlibdeps: $depends"

# The file list, with owners and modes: exactly these files, nothing under /usr/local.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/files"
sort >"$work/want" <<'LIST'
-rw-r--r-- root/root ./etc/default/pellion
-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-pellion-scanner.rules
-rw-r--r-- root/root ./usr/share/applications/pellion.desktop
-rw-r--r-- root/root ./usr/share/doc/pellion/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/pellion/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/pellion.png
-rw-r--r-- root/root ./usr/share/man/man1/pellion.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/pellion-launch.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/pellion-setup-metrics.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/pellion-setup-plant-db.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/pellion-setup-queue.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/pellion-setup-scanner.8.gz
-rwxr-xr-x root/root ./usr/bin/pellion
-rwxr-xr-x root/root ./usr/bin/pellion-launch
-rwxr-xr-x root/root ./usr/bin/pellion-setup-metrics
-rwxr-xr-x root/root ./usr/bin/pellion-setup-plant-db
-rwxr-xr-x root/root ./usr/bin/pellion-setup-queue
-rwxr-xr-x root/root ./usr/bin/pellion-setup-scanner
LIST
diff -u "$work/want" "$work/files" >&2 || fail "file list"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print }' \
    >"$work/bad-dirs"
[ ! -s "$work/bad-dirs" ] || fail "folders with other modes: $(cat "$work/bad-dirs")"

# What the files say once installed to /usr.
dpkg-deb -x "$deb" "$work/root"
got=$(env -u DISPLAY "$work/root/usr/bin/pellion" --version)
[ "$got" = "pellion $version" ] || fail "pellion --version printed '$got'"
grep -q 'exec "/usr/bin/pellion"' "$work/root/usr/bin/pellion-launch" || fail "launcher target"
grep -qx 'Exec=/usr/bin/pellion-launch' "$work/root/usr/share/applications/pellion.desktop" ||
    fail "desktop entry Exec"
kind=$(file -b "$work/root/usr/bin/pellion")
[[ $kind == "ELF 64-bit LSB pie executable, x86-64"* ]] || fail "program is $kind"
[[ $kind == *"not stripped"* ]] && fail "program not stripped"

# The maintainer scripts: executable, valid sh, and on a machine without a running udev they
# succeed and call nothing: not udevadm, the program, or any printer command.
dpkg-deb -e "$deb" "$work/control"
# The settings file is a conffile: an administrator's edits survive an upgrade.
grep -qx /etc/default/pellion "$work/control/conffiles" || fail "/etc/default/pellion is no conffile"
grep -q 'settings_file=${PELLION_SETTINGS_FILE:-/etc/default/pellion}' \
    "$work/root/usr/bin/pellion-launch" || fail "the launcher does not read /etc/default/pellion"
mkdir "$work/bin"
for tool in udevadm pellion pellion-launch pellion-setup-queue lpadmin cupsenable cupsaccept \
            systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
for script in postinst postrm; do
    [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 755"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
done
if [ ! -S /run/udev/control ]; then
    PATH="$work/bin:$PATH" sh "$work/control/postinst" configure || fail "postinst configure failed"
    PATH="$work/bin:$PATH" sh "$work/control/postrm" remove || fail "postrm remove failed"
    PATH="$work/bin:$PATH" sh "$work/control/postrm" purge || fail "postrm purge failed"
    [ ! -s "$work/calls" ] || fail "maintainer scripts called: $(cat "$work/calls")"
fi
grep -E '^\s*[^#]*\b(pellion|lpadmin|cupsenable|systemctl|service)\b' \
    "$work/control/postinst" "$work/control/postrm" && fail "maintainer script runs the program or a service"

# lintian: no errors and no warnings.
if ! lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1; then
    cat "$work/lintian" >&2
    fail "lintian"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package checks passed"
