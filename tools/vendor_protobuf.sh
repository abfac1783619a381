#!/bin/sh
# Refreshes third_party/protobuf from an unpacked protobuf source tree (on
# Debian: `apt-get source protobuf` with a deb-src line): the sources that
# third_party/protobuf/sources.cmake lists, the headers they and a generated
# schema include, and the licence. Usage: tools/vendor_protobuf.sh SOURCE_DIR
set -eu
src=$(cd "$1/src" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$root/third_party/protobuf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sources=$(sed -n 's/^  \(google\/.*\.cc\)$/\1/p' "$dest/sources.cmake")
protoc=$(command -v protoc || true)
[ -n "$protoc" ] || { echo "needs a protoc to generate a schema's headers" >&2; exit 1; }
"$protoc" -I "$root/proto" --cpp_out="$work" "$root/proto/scene.proto"
# What the core and its tests include from protobuf, beyond the sources.
grep -rh '#include <google/protobuf/' "$root/src" "$root/include" \
  "$root/tests/cpp" "$root/fuzz" "$root/bench" | sort -u > "$work/uses.cc"
cd "$src"
for f in $sources "$work/scene.pb.cc" "$work/uses.cc"; do
  g++ -std=c++17 -I. -I"$work" -MM "$f"
done | tr ' \\' '\n\n' | grep '^google/' | grep -v '\.cc$' | sort -u > "$work/headers"

rm -rf "$dest/src"
for f in $sources $(cat "$work/headers"); do
  mkdir -p "$dest/src/$(dirname "$f")"
  cp "$f" "$dest/src/$f"
done
cp "$1/LICENSE" "$dest/LICENSE"
echo "$(echo $sources | wc -w) sources, $(wc -l < "$work/headers") headers in $dest/src"
