#!/bin/bash
# bench/letter_model/build.sh TREE OUT: builds OUT/bench, the letter model's
# scoring timed with Google Benchmark, from the sources of the work tree TREE
# (any commit: a copy of its core/src/names is enough).
set -e
W=$1; OUT=$2; HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT"
for s in "$W"/core/src/names/{letter_model,unicode_text}.cpp "$HERE"/bench.cpp; do
  g++ -std=c++20 -O2 -DNDEBUG -I"$W"/core/src -c "$s" -o "$OUT/$(basename "$s" .cpp).o" &
done
wait
g++ -o "$OUT/bench" "$OUT"/*.o -lbenchmark -lpthread -licuuc -licudata
