#!/usr/bin/env bash
# The README's code map holds: every include written in a folder of src/ reaches only that
# folder and what its "May include" column lists (a folder, or one header of it).
#
#   program_code_map_test.sh <source-dir>
set -euo pipefail
root=${1:?source directory}
python3 - "$root" <<'PY'
import pathlib, re, sys

root = pathlib.Path(sys.argv[1])
src = root / "src"
readme = (root / "README.md").read_text()
section = readme[readme.index("## Code map"):]
section = section[:section.index("\n## ", 1)]
rows = re.findall(r"^\| `src/([\w/]*)` \| .*? \| (.*?) \|$", section, re.M)
if len(rows) < 10:
    sys.exit(f"the code map lists {len(rows)} folders; the check proves nothing")

def folder_of(include):
    """The folder of src/ an include names: tasks/x/... has two parts, others one."""
    parts = include.split("/")
    return "/".join(parts[:2]) if parts[0] == "tasks" else parts[0]

folders = [f.rstrip("/") for f, _ in rows]
problems = []
checked = 0
for index, (name, column) in enumerate(rows):
    name = name.rstrip("/")
    listed = re.findall(r"`([\w/.]+)`", column)
    if "the folders above" in column:
        # The runtime may include every folder above it; its handle's header only those named.
        above = [f for f in folders[:index] if f]
        rules = {"": above}
        header_rule = ("background_thread_handle.hpp", listed)
    else:
        rules = {"": listed}
        header_rule = None
    # A listed header named by its file alone belongs to the folder named before it.
    allowed_headers, allowed_folders, last = set(), set(), None
    for item in rules[""]:
        if item.endswith(".hpp"):
            allowed_headers.add(item if "/" in item else f"{last}/{item}")
        else:
            allowed_folders.add(item)
            last = item
    directory = src / name if name else src
    files = sorted(p for p in directory.iterdir() if p.suffix in (".hpp", ".cpp"))
    for path in files:
        text = path.read_text()
        for include in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
            if not (src / include).exists():
                continue  # a header of the build tree or of the tests
            target = folder_of(include)
            if target == name:
                continue
            checked += 1
            if header_rule and path.name == header_rule[0]:
                ok = target in header_rule[1]
            else:
                ok = target in allowed_folders or include in allowed_headers
            if not ok:
                problems.append(f"src/{path.relative_to(src)} includes \"{include}\"")
if checked == 0:
    sys.exit("no include between folders was found; the check proves nothing")
if problems:
    sys.exit("includes the code map does not allow:\n  " + "\n  ".join(problems))
print(f"{checked} includes between folders, each allowed by the code map")
PY
