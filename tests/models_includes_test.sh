#!/usr/bin/env bash
# The value layer stays plain: what src/models/ includes, followed through every header of the
# tree it reaches, is its own headers and core's errors, never the runtime (Asio, the channels,
# the tasks' libraries) nor the shared cells of src/station/.
#
#   models_includes_test.sh <source-dir>
set -euo pipefail
src=${1:?source directory}/src
python3 - "$src" <<'PY'
import pathlib, re, sys

src = pathlib.Path(sys.argv[1])
allowed = re.compile(r"^(models/[\w.]+|core/error\.hpp)$")
forbidden_system = ("boost/", "asio", "libevdev", "cups/", "hpdf", "qrcodegen", "sqlite",
                    "SQLiteCpp", "pulse/", "imgui", "GLFW", "prometheus")
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)

problems = []
seen = set()
todo = [(p.relative_to(src).as_posix(), p.relative_to(src).as_posix())
        for p in sorted((src / "models").iterdir()) if p.suffix in (".hpp", ".cpp")]
if not todo:
    sys.exit(f"no sources in {src / 'models'}; the check proves nothing")
while todo:
    name, via = todo.pop()
    if name in seen:
        continue
    seen.add(name)
    for kind, target in include.findall((src / name).read_text()):
        if kind == "<":
            if any(f in target for f in forbidden_system):
                problems.append(f"{via}: <{target}> (through {name})")
            continue
        if not allowed.match(target):
            problems.append(f'{via}: "{target}" (through {name})')
        elif (src / target).exists():
            todo.append((target, via))
if problems:
    sys.exit("src/models/ reaches beyond its plain values:\n  " + "\n  ".join(sorted(problems)))
print(f"src/models/: {len(seen)} files, only its own headers and core/error.hpp")
PY
