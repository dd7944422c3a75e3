#!/bin/bash
# bench/legacy_name_decode/build.sh TREE OUT: builds OUT/driver from the names
# sources of the work tree TREE (any commit: a worktree of it).
set -e
W=$1; OUT=$2; HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT"
rm -f "$OUT"/*.o
# A tree that unpacks the letter models at build time gets its tables made
# first, as the CMake build makes them.
TABLES=
if [ -f "$W"/core/tools/make_letter_tables.cpp ]; then
  g++ -std=c++20 -O2 -I"$W"/core/src -I"$W"/platform/include -o "$OUT/make_letter_tables" \
      "$W"/core/tools/make_letter_tables.cpp "$W"/core/src/names/{letter_classes,unicode_text}.cpp \
      "$W"/platform/src/text.cpp -licuuc -licudata
  "$OUT/make_letter_tables" "$OUT/letter_model_tables.cpp"
  TABLES="$OUT/letter_model_tables.cpp"
fi
for s in "$W"/core/src/names/{alphabets,cjk_score,codepage,encodings,korean,unicode_text,entry_name,encode}.cpp \
         $(ls "$W"/core/src/names/letter_model.cpp "$W"/core/src/names/letter_classes.cpp 2>/dev/null) \
         "$W"/platform/src/text.cpp "$HERE"/driver.cpp $TABLES; do
  g++ -std=c++20 -O2 -I"$W"/core/src -I"$W"/core/include -I"$W"/platform/include -isystem /usr/include/uchardet \
      -c "$s" -o "$OUT/$(basename "$(dirname "$s")")_$(basename "$s" .cpp).o" &
done
wait
g++ -o "$OUT/driver" "$OUT"/*.o -licui18n -licuuc -licudata -luchardet -lfmt
