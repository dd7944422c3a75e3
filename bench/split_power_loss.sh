#!/bin/bash
# A power loss at every step of a split overwrite, played on a small ext4 image (default mount options,
# delayed allocation) by hand, never in CI: needs root, losetup, mkfs.ext4 and 7zz.
#
#   bench/split_power_loss.sh VARMO_CLI [WORKDIR]
#
# For each step the writer (`a --overwrite --split 1m -l store s.zip new`, over an older set of 3 volumes
# or over no set) stands still at that step (the test hold VARMO_TEST_HOLD); "exit0" lets it end. With
# "commit", another process then syncs a file of the same file system, which commits the file system's
# journal as any busy system does; without, the image is taken as it is. The image is copied while the
# writer stands still (the power loss), the writer killed, the copy mounted and the next run made in the
# folder (`a`, `edit` or `convert`, in turn). A row gives the set after the cut and after the next run
# ("old", "new", "none", or "BROKEN" when 7zz cannot read it) and the program's files left beside it.
B=$(realpath "$1"); W=$(realpath -m "${2:-./split_power_loss_work}"); mkdir -p "$W"; cd "$W" || exit 1
head -c 2500000 /dev/urandom > old.bin; head -c 2200000 /dev/urandom > new.bin
steps="locked create-volume@1 create-volume@2 group-backups group-journal group-renamed@1 group-renamed@2 group-done exit0"
nexts=("a next.zip x.txt" "edit e.zip --add x.txt" "convert --overwrite e.zip c.tar")
set_of() {
  (cd m/d; rm -rf .x; if [ ! -e s.zip.001 ]; then echo none; elif [ ! -s s.zip.001 ]; then echo "an empty s.zip.001"
   elif 7zz x -y -bso0 -bsp0 -o.x s.zip.001 >/dev/null 2>&1; then
     if cmp -s .x/new/n.bin ../../new.bin; then echo new; elif cmp -s .x/old/o.bin ../../old.bin; then echo old; else echo other; fi
   else echo BROKEN; fi; rm -rf .x)
}
ours() { (cd m/d; ls -A | grep -c 'varmo'); }
echo "| over | step | commit | after the cut | next run | exit | set after | program's files left |"
echo "|---|---|---|---|---|---|---|---|"
n=0
for over in set none; do for step in $steps; do for commit in no yes; do
  umount -q m 2>/dev/null; rm -f img snap fl; truncate -s 64M img; mkfs.ext4 -q -F img; mkdir -p m
  L=$(losetup -f --show img); mount "$L" m; mkdir -p m/d/old m/d/new; cp old.bin m/d/old/o.bin; cp new.bin m/d/new/n.bin
  echo x > m/d/x.txt; echo o > m/other; (cd m/d && zip -q e.zip x.txt)
  [ $over = set ] && (cd m/d && "$B" a -q --split 1m -l store s.zip old >/dev/null 2>&1); sync
  if [ $step = exit0 ]; then (cd m/d && "$B" a -q --overwrite --split 1m -l store s.zip new >/dev/null 2>&1); p=
  else (cd m/d && VARMO_TEST_HOLD=$step=$W/fl exec "$B" a -q --overwrite --split 1m -l store s.zip new >/dev/null 2>&1) & p=$!
       for i in $(seq 400); do [ -e fl ] && break; sleep 0.05; done; fi
  [ $commit = yes ] && python3 -c "import os; f=os.open('m/other', os.O_WRONLY|os.O_APPEND); os.write(f, b'x'); os.fsync(f)"
  sleep 0.3; cp --sparse=always img snap
  [ -n "$p" ] && { kill -KILL $p; wait $p 2>/dev/null; }; rm -f fl
  umount m; losetup -d "$L"; L=$(losetup -f --show snap); mount "$L" m
  cut=$(set_of)
  nx=${nexts[$((n % 3))]}; n=$((n + 1))
  (cd m/d && "$B" $nx >/dev/null 2>&1); rc=$?
  echo "| $over | $step | $commit | $cut | ${nx%% *} | $rc | $(set_of) | $(ours) $(cd m/d; ls -A | grep varmo | tr '\n' ' ' | cut -c1-120) |"
  umount m; losetup -d "$L"
done; done; done
rm -f img snap
