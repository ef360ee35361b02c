#!/bin/sh
# Runs the download tests under wine against the release server: the server is a Unix process, which
# a Windows program cannot start, so it starts here, on localhost (see release_server.py), and the
# test finds its folder and address in the environment.
# wine_download_test.sh PREFIX PROGRAM SERVER CERT_DIR [ARGUMENTS...]
set -eu
prefix=$1 program=$2 server=$3 certs=$4
shift 4
dir=$(mktemp -d "${TMPDIR:-/tmp}/rolvane-wine-download-XXXXXX")
mkdir -p "$dir/www"
python3 "$server" "$dir/www" "$certs/server.pem" "$certs/server.key" "$dir/requests.log" localhost \
  >"$dir/port" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
while ! grep -q . "$dir/port" 2>/dev/null; do
  kill -0 $pid 2>/dev/null || { echo "the release server did not start" >&2; exit 1; }
  sleep 0.1
done
export ROLVANE_RELEASE_DIR="Z:$dir" ROLVANE_RELEASE_BASE="https://localhost:$(head -n1 "$dir/port")/"
sh "$(dirname "$0")/../../cmake/wine-run" "$prefix" "$program" "$@"
