#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, moves the prefix elsewhere (the package
# must not remember where it was installed), then builds and runs the consumer in
# tests/install against it twice: through find_package(kcalib) and through pkg-config.
#   install-test.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR [CXX]
set -euo pipefail
build=$1 consumer=$2 work=$3 cxx=${4:-c++}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/staging" >"$work/install.log"
mv "$work/staging" "$work/prefix"
prefix=$work/prefix
version=$(sed -n 's/^#define KCALIB_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/kcalib/version.h")

# Only the public headers: the module's, and toolkit headers the public ones reach.
if find "$prefix/include" -path '*/cal/*' | grep -q .; then
  echo "internal module headers installed:"; find "$prefix/include" -path '*/cal/*'; exit 1
fi

echo "== find_package(kcalib $version)"
cmake -S "$consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DKCALIB_EXPECTED_VERSION="$version" \
  >"$work/consumer-cmake.log"
cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log"
"$work/consumer-cmake/consumer"

echo "== pkg-config kcalib kcalib-export"
pcdir=$(dirname "$(find "$prefix" -name kcalib.pc | head -n1)")
export PKG_CONFIG_PATH=$pcdir
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
[ "$(pkg-config --modversion kcalib)" = "$version" ] || { echo "pkg-config version differs"; exit 1; }
libdir=$(pkg-config --variable=libdir kcalib)
[ -f "$libdir/libkcalib.so" ] || { echo "pkg-config libdir $libdir lacks libkcalib.so"; exit 1; }
# shellcheck disable=SC2046
"$cxx" -O2 -Wall -Wextra -o "$work/consumer-pc" "$consumer/consumer.cpp" \
  $(pkg-config --cflags --libs kcalib-export kcalib) -Wl,-rpath,"$libdir"
"$work/consumer-pc"

# The installed tool, if it was built, finds its libraries from the moved prefix.
if [ -x "$prefix/bin/kcalib" ]; then
  echo "== $prefix/bin/kcalib --help"
  "$prefix/bin/kcalib" --help >/dev/null
fi
echo "== installed files"
(cd "$prefix" && find . -type f -o -type l | sort)
