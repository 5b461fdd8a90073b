#!/usr/bin/env bash
# The window's side links no part of the runtime: in CMake's own dependency graph there is no
# path from the tabs or the window library to the background thread's runtime library.
#
#   program_link_graph_test.sh <build-dir>
set -euo pipefail
build=${1:?build directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --graphviz="$work/graph.dot" "$build" >/dev/null
python3 - "$work/graph.dot" <<'PY'
import re, sys

text = open(sys.argv[1]).read()
names = dict(re.findall(r'"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', text))
edges = {}
for a, b in re.findall(r'"(node\d+)"\s*->\s*"(node\d+)"', text):
    edges.setdefault(names[a], set()).add(names[b])
for start in ("pellion_tabs", "pellion_gui"):
    if start not in edges and start not in names.values():
        sys.exit(f"{start} is not in the graph")
    seen, todo = set(), [start]
    while todo:
        node = todo.pop()
        for nxt in edges.get(node, ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    if "pellion_background_thread" in seen:
        sys.exit(f"{start} reaches pellion_background_thread")
    print(f"{start}: links {', '.join(sorted(n for n in seen if n.startswith('pellion')))}")
PY
