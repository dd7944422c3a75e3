#!/bin/bash
# bench/legacy_name_list/build.sh BUILD OUT: builds OUT/varmo-list-many, the
# listing of many archives in one process, from a configured and built
# varmo build folder BUILD (e.g. build/release: it needs cli/libvarmo_cli.a
# there), compiled and linked exactly as that build's varmo-cli.
set -e
B=$(cd "$1" && pwd); mkdir -p "$2"; OUT=$(cd "$2" && pwd); HERE=$(cd "$(dirname "$0")" && pwd)
cd "$B"
compile=$(python3 -c '
import json, sys
entry = next(e for e in json.load(open("compile_commands.json")) if e["file"].endswith("cli/src/main.cpp"))
print(entry["command"].replace(entry["file"], sys.argv[1]).replace(entry["output"] if "output" in entry else "cli/CMakeFiles/varmo-cli.dir/src/main.cpp.o", sys.argv[2]))
' "$HERE/driver.cpp" "$OUT/driver.o")
eval "$compile"
link=$(ninja -t commands cli/varmo-cli | tail -1)
link=${link/cli\/CMakeFiles\/varmo-cli.dir\/src\/main.cpp.o/$OUT/driver.o}
link=${link/-o cli\/varmo-cli/-o $OUT/varmo-list-many}
eval "${link#: && }" 
