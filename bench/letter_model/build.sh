#!/bin/bash
# bench/letter_model/build.sh TREE OUT: builds OUT/bench, the letter model's
# scoring timed with Google Benchmark, from the sources of the work tree TREE
# (any commit: a copy of its core/src/names, platform/ and core/tools is enough).
# Where TREE unpacks the models at build time (core/tools/make_letter_tables.cpp),
# the tables are made first, as the CMake build makes them.
set -e
W=$1; OUT=$2; HERE=$(cd "$(dirname "$0")" && pwd)
N="$W"/core/src/names
mkdir -p "$OUT"
rm -f "$OUT"/*.o
FLAGS=(-std=c++20 -O2 -DNDEBUG -I"$W"/core/src -I"$W"/platform/include)
SOURCES=("$N"/letter_model.cpp "$N"/unicode_text.cpp "$HERE"/bench.cpp)
[ -f "$W"/platform/src/text.cpp ] && SOURCES+=("$W"/platform/src/text.cpp)
if [ -f "$W"/core/tools/make_letter_tables.cpp ]; then
  g++ "${FLAGS[@]}" -o "$OUT/make_letter_tables" "$W"/core/tools/make_letter_tables.cpp "$N"/letter_classes.cpp \
    "$N"/unicode_text.cpp "$W"/platform/src/text.cpp -licuuc -licudata
  "$OUT/make_letter_tables" "$OUT/letter_model_tables.cpp"
  SOURCES+=("$N"/letter_classes.cpp "$OUT/letter_model_tables.cpp")
fi
for s in "${SOURCES[@]}"; do
  g++ "${FLAGS[@]}" -c "$s" -o "$OUT/$(basename "$s" .cpp).o" &
done
wait
g++ -o "$OUT/bench" "$OUT"/*.o -lbenchmark -lpthread -licuuc -licudata
