#!/bin/sh
# Build 10 of the stand-in tool as release archives, for the apply tests of a Windows build (wine
# has no tar to run): rolvane-10.tar.gz and rolvane-10-never-starts.tar.gz in OUT_DIR.
#   make_release_archives.sh FAKE_TOOL_EXE OUT_DIR
set -eu
tool=$1
out=$2
mkdir -p "$out"
for flag in "" never-starts; do
  folder=$(mktemp -d)
  mkdir -p "$folder/updater" "$folder/data"
  cp "$tool" "$folder/rolvane.exe"
  printf '10\n' >"$folder/build.txt"
  printf 'data of build 10\n' >"$folder/data/roles.txt"
  printf 'updater of build 10\n' >"$folder/updater/updater"
  name=rolvane-10
  if [ -n "$flag" ]; then
    : >"$folder/$flag"
    name=$name-$flag
  fi
  tar --format=ustar -czf "$out/$name.tar.gz" -C "$folder" .
  rm -rf "$folder"
done
