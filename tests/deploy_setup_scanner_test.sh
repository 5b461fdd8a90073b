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

[ "$failures" -eq 0 ] || exit 1
echo "scanner set-up checks passed"
