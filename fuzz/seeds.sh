#!/usr/bin/env bash
# Makes the fuzzers' seed corpora with real tools: small packages of every
# layout the readers take, plus a few hostile ones (names that climb out,
# absolute names, links that lead out). Usage: fuzz/seeds.sh <outdir>; it
# fills <outdir>/{zip,gzip,tar,extract,names}.
set -euo pipefail
out=$(realpath -m "${1:?usage: seeds.sh <outdir>}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 022

mkdir -p veldrin/lib veldrin/empty veldrin/long
printf 'hello, world\n' > veldrin/hello.txt
printf '#!/bin/sh\necho run\n' > veldrin/run.sh
chmod 755 veldrin/run.sh
seq 1 300 > veldrin/lib/x.dll
printf 'long\n' > "veldrin/long/$(printf 'n%.0s' {1..110}).txt"
ln -s hello.txt veldrin/link
ln -s ../hello.txt veldrin/lib/uplink
ln veldrin/hello.txt veldrin/hard.txt
touch -h -d '2024-01-02 03:04:05' $(find veldrin)
# Hostile trees: a link that leads out, a link into a folder that is then
# written through.
mkdir -p evil/veldrin
ln -s ../../outside evil/veldrin/out
ln -s /etc evil/veldrin/abs
printf 'x\n' > evil/veldrin/plain

short=(--exclude veldrin/long)
for d in zip gzip tar extract names; do rm -rf "${out:?}/$d"; mkdir -p "$out/$d"; done

# ZIP
zip -q -r -y -X "$out/zip/infozip.zip" veldrin
# Data descriptors: zip writes them to a pipe, for every entry but links,
# which it cannot pipe.
mapfile -t nolinks < <(find veldrin ! -type l | sort)
zip -q -X - "${nolinks[@]}" | cat > "$out/zip/infozip-pipe.zip"
seq 1 50 | zip -q "$out/zip/infozip-stdin.zip" -                # entry "-", ZIP64
bsdtar --format zip -cf "$out/zip/bsdtar.zip" veldrin
bsdtar --format zip --options zip:compression=store -cf "$out/zip/bsdtar-store.zip" veldrin
bsdtar --format zip --options zip:zip64 -cf "$out/zip/bsdtar-zip64.zip" veldrin
(cd evil && zip -q -r -y -X "$out/zip/evil-links.zip" veldrin)
# bsdtar -P keeps ".." and absolute names as given.
bsdtar -P --format zip -s ',^veldrin/hello.txt,veldrin/../../x.txt,' -cf "$out/zip/evil-names.zip" veldrin/hello.txt veldrin/run.sh
bsdtar -P --format zip -s ',^,/tmp/,' -cf "$out/zip/evil-abs.zip" veldrin/hello.txt

# tar, bare
tar --format=gnu -cf "$out/tar/gnu.tar" veldrin
tar --format=posix -cf "$out/tar/posix.tar" veldrin
tar --format=v7 "${short[@]}" -cf "$out/tar/v7.tar" veldrin
bsdtar --format ustar "${short[@]}" -cf "$out/tar/ustar.tar" veldrin
bsdtar --format pax -cf "$out/tar/pax.tar" veldrin
(cd evil && tar --format=gnu -cf "$out/tar/evil-links.tar" veldrin)
bsdtar -P --format pax -s ',^veldrin/hello.txt,veldrin/../../x.txt,' -cf "$out/tar/evil-names.tar" veldrin/hello.txt
bsdtar -P --format ustar -s ',^veldrin/hard.txt,veldrin/../../h.txt,' -cf "$out/tar/evil-hard.tar" veldrin/hello.txt veldrin/hard.txt

# Sparse files in each format GNU tar writes, and as bsdtar writes them.
mkdir -p sparse/veldrin
truncate -s 300000 sparse/veldrin/holes.bin
printf 'data' | dd of=sparse/veldrin/holes.bin bs=1 seek=200000 conv=notrunc status=none
(cd sparse && tar --sparse --format=gnu -cf "$out/tar/sparse-gnu.tar" veldrin)
for v in 0.0 0.1 1.0; do
  (cd sparse && tar --sparse --format=pax --sparse-version=$v -cf "$out/tar/sparse-$v.tar" veldrin)
done
(cd sparse && bsdtar -cf "$out/tar/sparse-bsdtar.tar" veldrin)

# gzip
for t in gnu posix ustar evil-links; do gzip -9 -c "$out/tar/$t.tar" > "$out/gzip/$t.tar.gz"; done
pigz -c "$out/tar/pax.tar" > "$out/gzip/pax-pigz.tar.gz"
gzip -c veldrin/hello.txt > "$out/gzip/plain.gz"
{ gzip -c veldrin/hello.txt; gzip -c veldrin/lib/x.dll; } > "$out/gzip/two-members.gz"
gzip -c --name veldrin/run.sh > "$out/gzip/named.gz"
printf '' | gzip -c > "$out/gzip/empty.gz"

# The extractor takes all three kinds.
cp "$out"/zip/* "$out"/tar/* "$out"/gzip/*.tar.gz "$out/gzip/plain.gz" "$out/extract/"
# Entry names and link addresses: style byte (even POSIX, odd Windows),
# name, NUL, address.
i=0
for seed in '\0veldrin/a.txt\0../b' '\0veldrin/lib/x\0../../veldrin/a' '\0a/../../x\0/etc' \
    '\1veldrin\\a.txt\0..\\b' '\1veldrin/nul.txt\0x' '\1C:x\0y' '\1veldrin/a\0C:\\x' \
    '\1//server/share/x\0z' '\1veldrin/a.\0\\\\?\\C:\\' '\1veldrin/b\0sub/./../b:ads'; do
  printf "$seed" > "$out/names/seed$((i++))"
done

echo "seeds in $out: $(find "$out" -type f | wc -l) files"
