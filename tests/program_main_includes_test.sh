#!/usr/bin/env bash
# The entry point sees none of the task libraries: main.cpp, preprocessed with the pellion
# target's own compile command, pulls in no libevdev, qrcodegen, Asio, CUPS or libharu header.
#
#   program_main_includes_test.sh <build-dir>
set -euo pipefail
build=${1:?build directory}
python3 - "$build" <<'PY'
import json, pathlib, shlex, subprocess, sys

build = pathlib.Path(sys.argv[1])
entries = json.loads((build / "compile_commands.json").read_text())
entry = next(e for e in entries if e["file"].endswith("/src/main.cpp"))
args = shlex.split(entry["command"])
if args[0].endswith("ccache"):
    args = args[1:]
kept, skip = [], False
for a in args:
    if skip:
        skip = False
    elif a in ("-o", "-MT", "-MF"):
        skip = True
    elif a not in ("-c", "-MD"):
        kept.append(a)
deps = subprocess.run(kept + ["-M"], cwd=entry["directory"], check=True,
                      capture_output=True, text=True).stdout
headers = deps.replace("\\\n", " ").split()
forbidden = ("libevdev", "linux/input.h", "/qrcodegen/", "/boost/asio", "/boost/beast", "/cups/",
             "hpdf")
found = sorted({h for h in headers for f in forbidden if f in h})
if not any(h.endswith("background_thread.hpp") for h in headers):
    sys.exit("main.cpp no longer includes background_thread.hpp; the check proves nothing")
if found:
    sys.exit(f"main.cpp pulls in {len(found)} such headers, among them:\n  " + "\n  ".join(found[:20]))
print(f"main.cpp: {len(headers) - 2} headers, none of the task libraries'")
PY
