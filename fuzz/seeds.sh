#!/usr/bin/env bash
# Makes the fuzzers' seed corpora with real tools: small packages of every
# layout the readers take, plus a few hostile ones (names that climb out,
# absolute names, links that lead out), and small hand-written inputs of the
# pure rules. Usage: fuzz/seeds.sh <outdir>; it fills
# <outdir>/{zip,gzip,tar,extract,names,links,cmdline,wildcard,log}.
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
for d in zip gzip tar extract names links cmdline wildcard log; do rm -rf "${out:?}/$d"; mkdir -p "$out/$d"; done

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
# Bytes in front that the offsets leave out (a self-extracting stub).
{ printf 'MZ'; head -c 100 /dev/zero; cat "$out/zip/bsdtar-zip64.zip"; } > "$out/zip/prefixed.zip"
(cd evil && zip -q -r -y -X "$out/zip/evil-links.zip" veldrin)
# Two archives joined: the second's offsets lead to the first's directory.
cat "$out/zip/bsdtar-store.zip" "$out/zip/bsdtar-store.zip" > "$out/zip/joined.zip"
# bsdtar -P keeps ".." and absolute names as given.
bsdtar -P --format zip -s ',^veldrin/hello.txt,veldrin/../../x.txt,' -cf "$out/zip/evil-names.zip" veldrin/hello.txt veldrin/run.sh
bsdtar -P --format zip -s ',^,/tmp/,' -cf "$out/zip/evil-abs.zip" veldrin/hello.txt
# Hand-made: Unicode Path fields (Info-ZIP's extra field 0x7075, which no
# tool here writes), a local name other than the central one, two entries
# of one local header.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16)); }
bytes() { printf '%s' "$1" | wc -c; }
crc_of() { printf '%s' "$1" | gzip -c | tail -c 8 | head -c 4; }  # CRC-32, low byte first
# upath <stored name> <name>: a Unicode Path field of version 1.
upath() { printf '\x75\x70'; le16 $((5 + $(bytes "$2"))); printf '\x01'; crc_of "$1"; printf '%s' "$2"; }
# fields <name> <extra file> <data>: what both headers hold from the version
# needed to the extra field's length (stored, no time).
fields() {
  le16 20; le16 0; le16 0; le32 0; crc_of "$3"; le32 $(bytes "$3"); le32 $(bytes "$3")
  le16 "$(bytes "$1")"; le16 "$(stat -c %s "$2")"
}
# hand_zip <out> <central name> <local name> <central extra file> <local
# extra file> [<entries of the one local header>]: one entry holding "x".
hand_zip() {
  local copies=${6:-1} i
  { printf 'PK\3\4'; fields "$3" "$5" x; printf '%s' "$3"; cat "$5"; printf x; } > local.bin
  for i in $(seq "$copies"); do
    printf 'PK\1\2'; le16 $((3 << 8 | 20)); fields "$2" "$4" x
    le16 0; le16 0; le16 0; le32 $((0100644 << 16)); le32 0; printf '%s' "$2"; cat "$4"
  done > central.bin
  { cat local.bin central.bin; printf 'PK\5\6'; le32 0; le16 "$copies"; le16 "$copies"
    le32 "$(stat -c %s central.bin)"; le32 "$(stat -c %s local.bin)"; le16 0; } > "$1"
}
: > none.bin
upath veldrin/evil.dll veldrin/readme.txt > readme.bin
cp437=$(printf 'veldrin/donn\x82es.txt')
upath "$cp437" veldrin/données.txt > donnees.bin
hand_zip "$out/zip/unicode-path.zip" veldrin/evil.dll veldrin/evil.dll readme.bin readme.bin
hand_zip "$out/zip/unicode-path-cp437.zip" "$cp437" "$cp437" donnees.bin donnees.bin
hand_zip "$out/zip/unicode-path-central.zip" veldrin/evil.dll veldrin/evil.dll readme.bin none.bin
hand_zip "$out/zip/local-name.zip" veldrin/evil.dll veldrin/readme.txt none.bin none.bin
hand_zip "$out/zip/shared-header.zip" veldrin/readme.txt veldrin/readme.txt none.bin none.bin 2

# tar, bare
tar --format=gnu -cf "$out/tar/gnu.tar" veldrin
tar --format=posix -cf "$out/tar/posix.tar" veldrin
tar --format=v7 "${short[@]}" -cf "$out/tar/v7.tar" veldrin
bsdtar --format ustar "${short[@]}" -cf "$out/tar/ustar.tar" veldrin
bsdtar --format pax -cf "$out/tar/pax.tar" veldrin
(cd evil && tar --format=gnu -cf "$out/tar/evil-links.tar" veldrin)
# pax 'size' records, which GNU tar writes when asked: one that agrees with
# the header, and one that says less, so that the next header lies inside
# the data the header counts.
tar --format=posix --pax-option=size:=13 -cf "$out/tar/pax-size.tar" veldrin/hello.txt
tar --format=posix --pax-option=size:=4 -cf "$out/tar/pax-size-short.tar" veldrin/hello.txt veldrin/run.sh
# Two pax headers before one entry: the first one of pax-size.tar (its
# header and one block of records), then pax-size-short.tar.
{ head -c 1024 "$out/tar/pax-size.tar"; cat "$out/tar/pax-size-short.tar"; } > "$out/tar/pax-multi.tar"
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
# A hole past the extract fuzzer's 16 MiB file limit.
mkdir -p wide/veldrin
truncate -s 40M wide/veldrin/wide.bin
printf 'x' >> wide/veldrin/wide.bin
(cd wide && tar --sparse --format=gnu -cf "$out/tar/sparse-wide.tar" veldrin)

# gzip
for t in gnu posix ustar evil-links pax-size; do gzip -9 -c "$out/tar/$t.tar" > "$out/gzip/$t.tar.gz"; done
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

# Several links of one package: style byte, then name and address in turn,
# each ended by NUL. Chains, a link through a link, the Windows style with
# letter case, and one package of 3000 links (under a second where the
# check is linear; a check that grows with their product takes many).
i=0
for seed in '\0veldrin/a\0b\0veldrin/b\0../hello.txt\0' \
    '\0veldrin/l1\0sub\0veldrin/sub/l2\0../x\0veldrin/l3\0l1/l2\0' \
    '\0veldrin/L\0../q\0veldrin/L/z\0../../x\0' '\0veldrin/a\0.\0veldrin/b\0a/../..\0' \
    '\1veldrin\\L\0..\\q\0veldrin\\l\\z\0..\\..\\x\0' \
    '\1veldrin/A\0b\0veldrin/B\0a\0veldrin/c\0A\\..\\..\\..\0'; do
  printf "$seed" > "$out/links/seed$((i++))"
done
for n in $(seq 1 3000); do printf 'veldrin/d%d/l\0../d%d/f\0' "$n" $((n + 1)); done |
  { printf '\0'; cat; } > "$out/links/many"

# Command lines: program, arguments and PATHEXT, each ended by NUL; and raw
# lines with quotes, backslashes and blanks.
i=0
for seed in 'updater.old\0./veldrin.zip\0' \
    'C:\\Program Files\\veldrin\\updater.exe\0a b\0\0say "hi"\0tail\\\\\0.COM;.EXE;;.Bat' \
    'p\0a\tb\0c\vd\0e\nf\0\\\\"\0' '"C:\\a b\\p.exe" x "y z" a\\\\\\"b c\\\\"d  e ""f"" \t'; do
  printf "$seed" > "$out/cmdline/seed$((i++))"
done

# Wildcards: style byte, pattern, NUL, name.
i=0
for seed in '\0*.dll\0core.dll' '\1*.dmp\0crash.DMP' '\0[a-c]?x*\0bqx1' '\0[^a]*\0b' \
    '\0a[\0a' '\1*\\x\0a\\x' '\0?\0\xc3\xa9' '\0[]]\0]' '\0*a*a*b\0aaaaaaaaab'; do
  printf "$seed" > "$out/wildcard/seed$((i++))"
done

# Log values, each ended by NUL: a path, controls, a bidi override, a
# zero-width joiner, a stray byte and a cut UTF-8 sequence.
i=0
for seed in 'Unpack\0veldrin_update\\veldrin\\a.txt\0' 'a\nb\rc\td\0\x1b[31m\x7f\0' \
    'evil\xe2\x80\xaetxt.exe\0z\xe2\x80\x8dw\0\xff\xc3' 'line end\n'; do
  printf "$seed" > "$out/log/seed$((i++))"
done

echo "seeds in $out: $(find "$out" -type f | wc -l) files"
