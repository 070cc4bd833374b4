#!/usr/bin/env bash
# windows-deps.sh - the libraries of dravik.exe bridge.
# The MQTT client library, its TLS library and the protobuf runtime, cross-built with MinGW-w64 from Debian's
# own source packages.
#
#   windows-deps.sh BUILD_DIR
#
# Fetches the source packages mosquitto, openssl and protobuf from the Debian archive this machine's
# apt already uses (its deb lines, read as deb-src, in a private apt state under
# BUILD_DIR/deps: the system's apt is not changed), checks every file against the SHA-256
# sums of its .dsc, unpacks it with dpkg-source (Debian's patches applied) and builds the
# static libraries into BUILD_DIR/deps/prefix, which the Windows build finds there. The
# versions are those of this machine's mosquitto, libssl3 and protobuf-compiler (the code
# generator must match the runtime), else the archive's newest. A prefix built for the same
# versions is kept: the script then only says so.
#
# What it builds: OpenSSL's libssl and libcrypto (C code only, no engine that would import
# CRYPT32), libmosquitto over them without threads, SOCKS or SRV (the bridge drives the client
# from its own loop), and libprotobuf-lite (the schema is compiled with protoc's lite option
# for Windows). It needs cmake, ninja, make, perl, the i686 MinGW-w64 compilers, apt's apt-get
# and dpkg-dev's dpkg-source.
set -euo pipefail

if (($# != 1)); then
  echo "usage: windows-deps.sh BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
deps=$(realpath -m -- "$1")/deps
prefix=$deps/prefix
jobs=${JOBS:-$(nproc)}

fail() {
  echo "windows-deps.sh: $*" >&2
  exit 1
}
for tool in apt-get dpkg-source cmake ninja make perl i686-w64-mingw32-gcc-posix sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian: apt-get install cmake ninja-build g++-mingw-w64-i686 dpkg-dev)"
done

# PACKAGE=VERSION of a source package: that of the installed binary package, else nothing
# (the archive's newest).
installed_source() {  # installed_source BINARY_PACKAGE SOURCE_PACKAGE
  local version
  # One line per architecture installed (libssl3 may be there for i386 too, for Wine).
  version=$(dpkg-query -W -f='${db:Status-Abbrev} ${source:Version}\n' "$1" 2>/dev/null | awk '/^ii/ {print $2; exit}')
  if [[ -n $version ]]; then echo "$2=$version"; else echo "$2"; fi
}
wanted=("$(installed_source mosquitto mosquitto)" "$(installed_source libssl3 openssl)"
        "$(installed_source protobuf-compiler protobuf)")
stamp="${wanted[*]} $(sha256sum "$0" | cut -c1-16)"
if [[ -f $prefix/.complete && $(cat "$prefix/.complete") == "$stamp" ]]; then
  echo "windows-deps.sh: ${wanted[*]} already built in $prefix"
  exit 0
fi
echo "windows-deps.sh: building ${wanted[*]} for i686-w64-mingw32 into $prefix"
start=$SECONDS

# A private apt: the archive's sources as deb-src, lists and cache under deps/apt.
apt=$deps/apt
rm -rf "$apt"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$apt/sources.list.d/$(basename "$file")"
done
: >"$apt/sources.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $file ]] || continue
  sed -nE 's/^deb(\s)/deb-src\1/p' "$file" >>"$apt/sources.list"
done
cat >"$apt/apt.conf" <<EOF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
APT::Sandbox::User "root";
EOF
export APT_CONFIG=$apt/apt.conf
apt-get -q update >"$apt/update.log" 2>&1 || { cat "$apt/update.log" >&2; fail "apt-get update of the source lists failed"; }

src=$deps/src
rm -rf "$src"
mkdir -p "$src"
(cd "$src" && apt-get -q source --download-only "${wanted[@]}") >"$apt/source.log" 2>&1 ||
  { cat "$apt/source.log" >&2; fail "apt-get source ${wanted[*]} failed"; }

# Every file that a .dsc names, against its SHA-256 sum there; then unpacked.
unpack() {  # unpack SOURCE_PACKAGE: echoes the folder it was unpacked into
  local dsc sums
  dsc=$(ls "$src/$1"_*.dsc)
  sums=$(awk '/^Checksums-Sha256:/ {take = 1; next} /^[^ ]/ {take = 0} take && NF == 3 {print $1 "  " $3}' "$dsc")
  [[ -n $sums ]] || fail "$dsc lists no SHA-256 sums"
  (cd "$src" && sha256sum --quiet -c - <<<"$sums") >&2 || fail "a file of $dsc does not match its SHA-256 sum"
  local folder=$src/$1
  dpkg-source -x "$dsc" "$folder" >"$src/$1.unpack.log" 2>&1 ||
    { cat "$src/$1.unpack.log" >&2; fail "dpkg-source could not unpack $dsc"; }
  echo "$folder"
}
mosquitto=$(unpack mosquitto)
openssl=$(unpack openssl)
protobuf=$(unpack protobuf)

rm -rf "$prefix" "$deps/build"
mkdir -p "$prefix/include" "$prefix/lib"
toolchain=("--toolchain" "$here/toolchain-i686-w64-mingw32.cmake")

# OpenSSL in a folder of its own; its headers (some made by Configure) and static libraries.
# The folder it reads its configuration from is one that only administrators may write:
# OpenSSL's default, /usr/local/ssl, would be C:\usr\local\ssl on Windows, which any user may
# create, and a configuration there could load code into the bridge. Nothing is loaded from
# files at all (no-dso, no-module): engines and providers are those linked in.
# (OpenSSL reads a --openssldir that is no POSIX absolute path as one below the prefix.)
mkdir -p "$deps/build/openssl"
(cd "$deps/build/openssl" &&
  "$openssl/Configure" mingw no-shared no-tests no-asm no-capieng no-module no-dso --cross-compile-prefix=i686-w64-mingw32- \
    "--prefix=C:/Program Files/Common Files" --openssldir=SSL \
    >"$deps/openssl.log" 2>&1 && make -j "$jobs" build_libs >>"$deps/openssl.log" 2>&1) ||
  { tail -30 "$deps/openssl.log" >&2; fail "the build of OpenSSL failed ($deps/openssl.log)"; }
mkdir -p "$prefix/include/openssl"
cp "$openssl"/include/openssl/*.h "$prefix/include/openssl/"
cp "$deps"/build/openssl/include/openssl/*.h "$prefix/include/openssl/"
cp "$deps/build/openssl/libssl.a" "$deps/build/openssl/libcrypto.a" "$prefix/lib/"

cmake -S "$mosquitto" -B "$deps/build/mosquitto" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DWITH_TLS=ON -DWITH_TLS_PSK=ON -DOPENSSL_INCLUDE_DIR="$prefix/include" \
  -DOPENSSL_SSL_LIBRARY="$prefix/lib/libssl.a" -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.a" \
  -DSSL_EAY="$prefix/lib/libssl.a" -DLIB_EAY="$prefix/lib/libcrypto.a" \
  -DWITH_THREADING=OFF -DWITH_SOCKS=OFF -DWITH_SRV=OFF -DWITH_CJSON=OFF \
  -DWITH_STATIC_LIBRARIES=ON -DWITH_LIB_CPP=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF \
  -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF >"$deps/mosquitto.log" 2>&1 &&
  cmake --build "$deps/build/mosquitto" -j "$jobs" --target libmosquitto_static >>"$deps/mosquitto.log" 2>&1 ||
  { tail -30 "$deps/mosquitto.log" >&2; fail "the build of libmosquitto failed ($deps/mosquitto.log)"; }
cp "$deps/build/mosquitto/lib/libmosquitto_static.a" "$prefix/lib/libmosquitto.a"
cp "$mosquitto/include/mosquitto.h" "$mosquitto/include/mqtt_protocol.h" "$prefix/include/"

cmake -S "$protobuf" -B "$deps/build/protobuf" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
  -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF >"$deps/protobuf.log" 2>&1 &&
  cmake --build "$deps/build/protobuf" -j "$jobs" --target libprotobuf-lite >>"$deps/protobuf.log" 2>&1 ||
  { tail -30 "$deps/protobuf.log" >&2; fail "the build of libprotobuf-lite failed ($deps/protobuf.log)"; }
cp "$deps/build/protobuf/libprotobuf-lite.a" "$prefix/lib/"
(cd "$protobuf/src" && find google \( -name '*.h' -o -name '*.inc' \) -print0 | xargs -0 cp --parents -t "$prefix/include")
# The versions, for the build and for anyone who asks what was linked in.
printf '%s\n' "${wanted[@]}" >"$prefix/VERSIONS"
echo "$stamp" >"$prefix/.complete"
echo "windows-deps.sh: built in $((SECONDS - start)) s"
