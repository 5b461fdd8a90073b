#!/usr/bin/env bash
# pellion-setup-scanner against a fake /dev/input/by-id, by-path, rules folder and settings
# file: it lists the keyboard-like devices, takes the one named (or chosen at its question),
# writes the rule for that device alone and PELLION_SCANNER into the settings file, and refuses
# the only keyboard.
#   deploy_setup_scanner_test.sh <source-dir>
set -euo pipefail
script=$1/deploy/pellion-setup-scanner
shipped=$1/deploy/default-pellion
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

export PELLION_BY_ID_DIR=$work/by-id PELLION_BY_PATH_DIR=$work/by-path \
       PELLION_RULES_DIR=$work/rules PELLION_SETTINGS_FILE=$work/default/pellion
mkdir -p "$work/by-id" "$work/by-path" "$work/default"
cp "$shipped" "$PELLION_SETTINGS_FILE"
for name in usb-Logitech_USB_Keyboard-event-kbd usb-Honeywell_Voyager_1200g_00123-if01-event-kbd \
            usb-Logitech_USB_Receiver-event-mouse; do
    touch "$work/by-id/$name"
done
touch "$work/by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd" \
      "$work/by-path/pci-0000:00:14.0-usb-0:2:1.1-event-kbd"

set +e
out=$("$script" Voyager 2>&1)
status=$?
set -e
[ "$status" = 0 ] || fail "by name: status $status: $out"
grep -q "usb-Logitech_USB_Keyboard-event-kbd: ID_SERIAL=Logitech_USB_Keyboard" <<<"$out" ||
    fail "the listing: $out"
grep -q "usb-Logitech_USB_Receiver-event-mouse" <<<"$out" && fail "a mouse listed as a keyboard"
rule=$work/rules/70-pellion-scanner.rules
grep -qx 'ACTION=="add|change", SUBSYSTEM=="input", KERNEL=="event\[0-9\]\*", ENV{ID_BUS}=="usb", ENV{ID_SERIAL}=="Honeywell_Voyager_1200g_00123", TAG+="uaccess"' "$rule" ||
    fail "rule: $(cat "$rule")"
[ "$(grep -c uaccess "$rule")" = 1 ] || fail "more than one device given to the seat"
grep -qx 'PELLION_SCANNER=usb-Honeywell_Voyager_1200g_00123' "$PELLION_SETTINGS_FILE" ||
    fail "settings: $(grep SCANNER "$PELLION_SETTINGS_FILE")"
[ "$(grep -c 'PELLION_SCANNER=' "$PELLION_SETTINGS_FILE")" = 1 ] || fail "the setting twice"
[ "$(wc -l <"$PELLION_SETTINGS_FILE")" = "$(wc -l <"$shipped")" ] || fail "other lines changed"
# The name the station looks for is in the device's entry.
ls "$work/by-id" | grep -qF "$(sed -n 's/^PELLION_SCANNER=//p' "$PELLION_SETTINGS_FILE")" ||
    fail "PELLION_SCANNER does not find the entry"

# Chosen at the question, the second time: the same files, replaced.
out=$(echo 2 | "$script" 2>&1) || fail "at the question: $out"
grep -q 'ENV{ID_SERIAL}=="Logitech_USB_Keyboard"' "$rule" || fail "rule after the question"
grep -qx 'PELLION_SCANNER=usb-Logitech_USB_Keyboard' "$PELLION_SETTINGS_FILE" ||
    fail "setting after the question"
[ "$(grep -c 'PELLION_SCANNER=' "$PELLION_SETTINGS_FILE")" = 1 ] || fail "the setting twice"

# A name that fits two devices or none.
set +e
"$script" usb- >/dev/null 2>&1; [ $? = 2 ] || fail "an ambiguous name was taken"
"$script" Zebra >/dev/null 2>&1; [ $? = 2 ] || fail "a missing device was taken"
set -e

# The only keyboard of the machine is refused, and nothing is written.
rm "$work/by-id/usb-Logitech_USB_Keyboard-event-kbd" "$work/by-path/"*
touch "$work/by-path/pci-0000:00:14.0-usb-0:2:1.1-event-kbd"
before=$(cat "$rule" "$PELLION_SETTINGS_FILE")
set +e
out=$("$script" Voyager 2>&1)
status=$?
set -e
[ "$status" = 1 ] || fail "the only keyboard: status $status"
grep -q "only keyboard" <<<"$out" || fail "the refusal: $out"
[ "$before" = "$(cat "$rule" "$PELLION_SETTINGS_FILE")" ] || fail "files changed on a refusal"

# Fresh folders for each case below: by-id and by-path entries, the shipped settings file.
fresh() {
    rm -rf "$work/by-id" "$work/by-path" "$work/rules"
    mkdir -p "$work/by-id" "$work/by-path"
    cp "$shipped" "$PELLION_SETTINGS_FILE"
    local name
    for name in "$@"; do touch "$work/$name"; done
}
# Whether the rule's ENV{ID_SERIAL} pattern matches an identity, as udev's fnmatch does.
# The script given `name` refuses (status 1), says `why`, and writes no rule; `what` is the case.
expect_refused() {
  local name=$1 why=$2 what=$3 out status
  set +e
  out=$("$script" "$name" 2>&1); status=$?
  set -e
  [ "$status" = 1 ] || fail "$what: status $status: $out"
  grep -q "$why" <<<"$out" || fail "the refusal of $what: $out"
  [ ! -e "$rule" ] || fail "a rule written for $what"
}

rule_matches() {
    python3 -c 'import fnmatch, re, sys
pattern = re.search(r"ENV\{ID_SERIAL\}==\"([^\"]*)\"", open(sys.argv[1]).read()).group(1)
sys.exit(0 if fnmatch.fnmatchcase(sys.argv[2], pattern) else 1)' "$rule" "$1"
}

# One keyboard with a second keyboard interface (media keys) is one device, whether udev names
# it by-path once or twice (-usb- and -usbv2-): refused by name and at the question.
fresh by-id/usb-Cherry_KC_1000-event-kbd by-id/usb-Cherry_KC_1000-if01-event-kbd \
      by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd by-path/pci-0000:00:14.0-usb-0:1:1.1-event-kbd \
      by-path/pci-0000:00:14.0-usbv2-0:1:1.0-event-kbd by-path/pci-0000:00:14.0-usbv2-0:1:1.1-event-kbd
expect_refused Cherry "only keyboard" "a keyboard with two interfaces"
grep -q '^PELLION_SCANNER=' "$PELLION_SETTINGS_FILE" && fail "the only keyboard set as the scanner"
[ "$(grep -c '^  [0-9])' <<<"$out")" = 1 ] || fail "one keyboard listed as more devices: $out"
set +e
out=$(echo 1 | "$script" 2>&1); status=$?
set -e
[ "$status" = 1 ] || fail "a keyboard with two interfaces at the question: status $status: $out"

# A scanner and a keyboard whose names hold blanks: each is one line of the list, the one
# chosen is written and the rule matches it alone; the launcher takes the setting as written.
fresh "by-id/usb-Cherry Keyboard-event-kbd" "by-id/usb-Cherry Keyboard-if01-event-kbd" \
      "by-id/usb-Honeywell Voyager 1200g-event-kbd" \
      by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd by-path/pci-0000:00:14.0-usb-0:1:1.1-event-kbd \
      by-path/pci-0000:00:14.0-usb-0:2:1.0-event-kbd
out=$(echo 2 | "$script" 2>&1) || fail "names with blanks: $out"
grep -q '^  1) usb-Cherry Keyboard-event-kbd: ID_SERIAL=Cherry Keyboard and 1 more interface' <<<"$out" ||
    fail "the list with blanks: $out"
grep -q '^  2) usb-Honeywell Voyager 1200g-event-kbd: ID_SERIAL=Honeywell Voyager 1200g$' <<<"$out" ||
    fail "the list with blanks: $out"
grep -q 'ENV{ID_SERIAL}=="Honeywell Voyager 1200g", TAG+="uaccess"' "$rule" || fail "rule: $(cat "$rule")"
rule_matches "Honeywell Voyager 1200g" || fail "the rule does not match the scanner"
rule_matches "Cherry Keyboard" && fail "the rule matches the keyboard"
grep -qx "PELLION_SCANNER='usb-Honeywell Voyager 1200g'" "$PELLION_SETTINGS_FILE" ||
    fail "settings: $(grep SCANNER "$PELLION_SETTINGS_FILE")"
printf '#!/bin/sh\nprintf "%%s|%%s" "$PELLION_SCANNER" "$PELLION_SETTINGS_REPORT"\n' >"$work/fake"
chmod +x "$work/fake"
sed "s|@PELLION_BINARY@|$work/fake|" "$1/deploy/pellion-launch.in" >"$work/launch"
got=$(env -u PELLION_SCANNER sh "$work/launch")
[ "$got" = "usb-Honeywell Voyager 1200g|" ] || fail "the launcher takes the setting as: $got"
# By name, again: the same files.
out=$("$script" Voyager 2>&1) || fail "a name with blanks by name: $out"
[ "$(grep -c 'PELLION_SCANNER=' "$PELLION_SETTINGS_FILE")" = 1 ] || fail "the setting twice"

# A pattern character in the identity is written so that it matches itself alone; a | (udev's
# alternatives, which nothing escapes) is refused.
fresh "by-id/usb-Acme_Scan*Pro-event-kbd" by-id/usb-Logitech_USB_Keyboard-event-kbd \
      by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd by-path/pci-0000:00:14.0-usb-0:2:1.0-event-kbd
out=$("$script" Acme 2>&1) || fail "a name with a *: $out"
grep -q 'ENV{ID_SERIAL}=="Acme_Scan\[\*\]Pro"' "$rule" || fail "rule with a *: $(cat "$rule")"
rule_matches 'Acme_Scan*Pro' || fail "the rule does not match the scanner with a *"
rule_matches 'Acme_ScanXPro' && fail "the * matches any device"
rule_matches 'Acme_Scan' && fail "the * matches any device"
grep -qx "PELLION_SCANNER='usb-Acme_Scan\*Pro'" "$PELLION_SETTINGS_FILE" ||
    fail "settings with a *: $(grep SCANNER "$PELLION_SETTINGS_FILE")"
fresh "by-id/usb-Acme?Scan[1]-event-kbd" by-id/usb-Logitech_USB_Keyboard-event-kbd
out=$("$script" Acme 2>&1) || fail "a name with ? and [: $out"
rule_matches 'Acme?Scan[1]' || fail "the rule does not match the scanner with ? and ["
rule_matches 'AcmeXScan1' && fail "? and [ are patterns in the rule"
fresh "by-id/usb-Acme|Scan-event-kbd" by-id/usb-Logitech_USB_Keyboard-event-kbd
expect_refused Acme "cannot match exactly" "a name with a |"

[ "$failures" -eq 0 ] || exit 1
echo "scanner set-up checks passed"
