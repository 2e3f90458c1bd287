#!/usr/bin/env bash
# Traces whole updates and checks when their files reach the disk: every file
# of the package is flushed after its last write, and a flush of the file
# system (or of its folders) follows before the first rename publishes any of
# them; after the last rename another such flush comes before the package is
# deleted, of every folder a rename changed where folders are flushed one by
# one. On Linux the flush of the file system (syncfs) is every file's own
# flush too: it writes back all of them and waits, and no file is flushed by
# itself. Natively the trace is strace's; for updater.exe, Wine's relay log
# of the calls the program makes into kernel32 and ntdll.
# "fuse" runs the native update in a folder that bindfs mounts over another
# (FUSE, whose syncfs reaches no disk), where each file and folder must be
# flushed by itself, and checks from bindfs's own trace that each file's
# flush reached the file system below. It is skipped (status 77) where there
# is no FUSE or no mount is allowed.
# Usage: flush_order.sh <fixtures> native|fuse <updater>
#        flush_order.sh <fixtures> wine <wine-run> <prefix> <updater.exe>
# <fixtures> is the folder of tests/fixtures/update.sh's packages.
set -euo pipefail
fixtures=$(realpath "${1:?usage: see the head of this file}")
how=${2:?}
shift 2

work=$(mktemp -d)
trap 'unmount; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP  # the mount goes then too
chmod 755 "$work"

skip() {
  echo "SKIP: $*"
  exit 77
}

# bindfs mounts $work/disk on $work/app, traced with the flushes it makes
# below; its process is $daemon until unmount.
daemon=
mount_disk() {
  rm -rf "$work/disk" && mkdir -p "$work/disk" "$work/app"
  strace -f -y -qq -o "$work/daemon" -e trace=fsync,fdatasync,syncfs \
    bindfs -f "$work/disk" "$work/app" 2>"$work/mount" &
  daemon=$!
  for _ in $(seq 100); do
    mountpoint -q "$work/app" && return 0
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  unmount
  skip "bindfs could not mount a folder here: $(tr '\n' ' ' <"$work/mount")"
}

unmount() {
  [ -n "$daemon" ] || return 0
  mountpoint -q "$work/app" && { fusermount3 -u "$work/app" || umount -l "$work/app"; }
  # Unmounted, bindfs ends; one that hangs is ended, and its mount with it.
  for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=
}

# The trace of one update of a fresh application folder, as lines
# "<event> <path>": write, flush (one file), sync (the file system or a
# folder), rename (its source) and delete, paths relative to the folder
# with '/' separators.
trace() {
  local package=$1 app=$work/app
  [ "$how" = fuse ] || { rm -rf "$app" && mkdir -p "$app"; }
  cp "$fixtures/$package" "$app/veldrin.${package#update-new.}"
  printf 'old\n' >"$app/old.dll"
  case $how in
    native | fuse)
      cp "$updater" "$app/updater.old"
      # LeakSanitizer cannot work under ptrace: the sanitizer build runs
      # here with its leak check off (the other tests keep it).
      (cd "$app" && TMPDIR=$work ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
        strace -f -y -qq -o "$work/raw" \
        -e trace=write,sync_file_range,syncfs,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat \
        ./updater.old) 2>"$work/log" || { cat "$work/log"; return 1; }
      native_events "$app" <"$work/raw"
      ;;
    wine)
      cp "$updater" "$app/updater.old"
      [ "$(id -u)" = 0 ] && chown -R updater-test "$app"
      (cd "$app" && WINE_RUN_DEBUG=+relay "$wine_run" "$prefix" ./updater.old) \
        >"$work/raw" 2>&1 || { grep -v ':Call \|:Ret ' "$work/raw"; return 1; }
      wine_events <"$work/raw"
      ;;
  esac
}

# strace -y names each descriptor's file: write(6</abs/app/x>, ...). A flush
# of a folder (one not written here) is a sync.
native_events() {
  awk -v app="$1/" '
    function rel(p) { sub(/^\.\//, "", p); if (p "/" == app) return "."
                      if (index(p, app) == 1) p = substr(p, length(app) + 1); return p }
    function fdpath(s) { match(s, /<[^>]*>/); return rel(substr(s, RSTART + 1, RLENGTH - 2)) }
    function quoted(s, n,   i, parts) { split(s, parts, "\""); return rel(parts[2 * n]) }
    / = -1 / { next }
    /^[0-9]+ +write\(/ { p = fdpath($0); written[p] = 1; print "write", p; next }
    /^[0-9]+ +(sync_file_range|fsync|fdatasync)\(/ { p = fdpath($0); print ((p in written) ? "flush" : "sync"), p; next }
    /^[0-9]+ +syncfs\(/ { print "sync", fdpath($0); next }
    /^[0-9]+ +rename(at2?)?\(/ { print "rename", quoted($0, 1), quoted($0, 2); next }
    /^[0-9]+ +unlink(at)?\(/ { print "delete", quoted($0, 1); next }
  '
}

# The files whose flush bindfs passed on to the file system below, from its
# trace: "reached <path>", paths as in the events.
reached() {
  awk -v disk="$work/disk/" '
    / = -1 / { next }
    /^[0-9]+ +(fsync|fdatasync)\(/ { match($0, /<[^>]*>/); p = substr($0, RSTART + 1, RLENGTH - 2)
                                     if (index(p, disk) == 1) print "reached", substr(p, length(disk) + 1) }
  ' "$work/daemon"
}

# The relay log names handles by number: CreateFileW's result gives each its
# path. A flush of a folder (one not written here) is a sync.
wine_events() {
  awk '
    function str(s, n,   parts) { split(s, parts, "L\""); s = parts[n + 1]; sub(/".*/, "", s);
                                   gsub(/\\\\/, "/", s); sub(/^\.\//, "", s); return s }
    function handle(s) { sub(/^[^(]*\(/, "", s); sub(/[,)].*/, "", s); return s }
    /:Call (KERNEL32|KERNELBASE)\.CreateFileW\(/ { opening = str($0, 1); next }
    /:Ret  (KERNEL32|KERNELBASE)\.CreateFileW\(/ { match($0, /retval=[0-9a-f]+/);
                                                   path[substr($0, RSTART + 7, RLENGTH - 7)] = opening; next }
    /:Call (KERNEL32|KERNELBASE)\.WriteFile\(/ { h = handle($0); if (h in path) { written[path[h]] = 1; print "write", path[h] } next }
    /:Call (KERNEL32|KERNELBASE)\.FlushFileBuffers\(|:Call ntdll\.NtFlushBuffersFileEx\(/ {
      h = handle($0); print ((path[h] in written) ? "flush" : "sync"), path[h]; next }
    /:Call (KERNEL32|KERNELBASE)\.MoveFileExW\(/ { print "rename", str($0, 1), str($0, 2); next }
    /:Call (KERNEL32|KERNELBASE)\.DeleteFileW\(/ { print "delete", str($0, 1); next }
  '
}

# Checks the events on standard input; prints what is wrong, if anything.
# With |whole_fs|, the syncs are of the whole file system, else of the folder
# each names.
check() {
  awk -v package="$1" -v whole_fs="$2" '
    function parent(p) { return p ~ /\// ? substr(p, 1, match(p, /\/[^\/]*$/) - 1) : "." }
    $1 == "write" && $2 ~ /^veldrin_update\/veldrin\// { last_write[$2] = NR }
    $1 == "flush" { flushed[$2] = NR }
    $1 == "sync" { syncs[++nsyncs] = NR; synced[nsyncs] = $2 }
    $1 == "rename" { if (!first_rename) first_rename = NR; last_rename = NR; renamed[$2] = NR
                     for (d = $3; d != "."; ) changed[d = parent(d)] = 1 }
    $1 == "delete" && $2 == package { deleted = NR }
    function sync_between(a, b, folder,   i) {
      for (i = 1; i <= nsyncs; i++)
        if (syncs[i] > a && syncs[i] < b && (whole_fs || folder == "" || synced[i] == folder)) return 1
      return 0
    }
    END {
      bad = 0
      if (!first_rename) { print "no rename at all"; exit 1 }
      for (f in last_write) {
        if (!(f in renamed)) { print f ": never renamed"; bad = 1; continue }
        if (whole_fs) {
          if (f in flushed) { print f ": flushed by itself, where the sync of the file system does"; bad = 1 }
          if (!sync_between(last_write[f], first_rename)) { print f ": no sync between its last write and the first rename"; bad = 1 }
          continue
        }
        if (!(f in flushed) || flushed[f] < last_write[f]) { print f ": not flushed after its last write"; bad = 1; continue }
        if (!sync_between(flushed[f], first_rename)) { print f ": no sync between its flush and the first rename"; bad = 1 }
      }
      if (!deleted) { print package ": never deleted"; bad = 1; exit bad }
      if (!sync_between(last_rename, deleted)) { print "no sync between the last rename and the deletion of " package; bad = 1 }
      for (d in changed)
        if (!sync_between(last_rename, deleted, d)) { print d ": changed by the move, not flushed before the deletion of " package; bad = 1 }
      exit bad
    }
  '
}

# Checks that each staged file's flush reached the file system below the
# mount: the events, then bindfs's, on standard input.
check_reached() {
  awk '
    $1 == "write" && $2 ~ /^veldrin_update\/veldrin\// { staged[$2] = 1 }
    $1 == "reached" { reached[$2] = 1 }
    END { bad = 0; for (f in staged) if (!(f in reached)) { print f ": its flush never reached the disk"; bad = 1 }; exit bad }
  '
}

case $how in
  native | fuse) updater=$(realpath "${1:?}") ;;
  wine) wine_run=$(realpath "${1:?}") prefix=${2:?} updater=$(realpath "${3:?}") ;;
  *) echo "unknown kind: $how"; exit 2 ;;
esac
if [ "$how" = fuse ]; then
  [ "$(uname -s)" = Linux ] || skip "FUSE is a matter of Linux"
  [ -c /dev/fuse ] || skip "no /dev/fuse here"
  command -v bindfs >/dev/null || skip "bindfs is not installed (scripts/deps installs it)"
fi

status=0
for package in update-new.zip update-new.tar.gz; do
  [ "$how" = fuse ] && mount_disk
  if ! events=$(trace "$package"); then
    unmount
    echo "$package: the update failed:"
    echo "$events"
    status=1
    continue
  fi
  unmount
  files=$(grep -c '^write veldrin_update/veldrin/' <<<"$events" || true)
  whole_fs=0
  [ "$how" = native ] && [ "$(uname -s)" = Linux ] && whole_fs=1
  bad=0
  problems=$(check "veldrin.${package#update-new.}" "$whole_fs" <<<"$events") || bad=1
  if [ "$how" = fuse ]; then
    below=$({ echo "$events"; reached; } | check_reached) || { bad=1; problems+=$'\n'$below; }
  fi
  if [ $bad = 0 ]; then
    echo "$package: $files staged files, each flushed before the first rename; the move flushed before the package went"
    [ "$how" = fuse ] && echo "$package: each file's flush reached the file system below the mount"
  else
    echo "$package:"
    echo "$problems"
    echo "-- the events traced:"
    echo "$events"
    [ "$how" = fuse ] && { echo "-- bindfs's flushes below the mount:"; reached; }
    status=1
  fi
done
exit $status
