#!/usr/bin/env bash
# Builds the two-loop kernel with the driver for aarch64, ppc64le and s390x
# (GCC at its default flags, -O2 and -O3; clang -O3 for aarch64, also with
# -ffp-contract=fast), for this x86-64 machine with -O3 -march=native, and
# for Windows with MinGW-w64 GCC (-O3 -march=x86-64-v3 -ffp-contract=fast),
# runs each build (foreign ones under qemu-user, the Windows one under Wine)
# over the reference's test vectors, and prints a line per build. Exits
# non-zero if any build or any case differs.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

Rscript "$here/make-vectors.R" "$work/vectors.bin" || exit 1
sources=("$here/driver.cpp" "$root/src/two_loop.cpp")
status=0

check() {  # label, then the compile command; runner in $runner, program in $exe
  local label=$1; shift
  local program="$work/${exe:-driver}"
  rm -f "$program"
  if ! "$@" -std=c++17 -static -o "$program" "${sources[@]}" 2>"$work/build.log"; then
    echo "$label: build failed"; cat "$work/build.log"; status=1; return
  fi
  local out
  out=$($runner "$program" "$work/vectors.bin" | tail -n 1)
  local rc=${PIPESTATUS[0]}
  echo "$label: $out"
  [ "$rc" -eq 0 ] || status=1
}

for arch in aarch64 powerpc64le s390x; do
  case $arch in
    powerpc64le) qemu=qemu-ppc64le-static ;;
    *) qemu=qemu-$arch-static ;;
  esac
  runner=$qemu
  for flags in "" -O2 -O3; do
    check "$arch g++ ${flags:-default flags}" "$arch-linux-gnu-g++" $flags
  done
done
runner=qemu-aarch64-static
check "aarch64 clang++ -O3" clang++ --target=aarch64-linux-gnu -O3
check "aarch64 clang++ -O3 -ffp-contract=fast" clang++ --target=aarch64-linux-gnu -O3 -ffp-contract=fast
runner=
check "x86-64 g++ -O3 -march=native" g++ -O3 -march=native
check "x86-64 clang++ -O3 -march=native" clang++ -O3 -march=native
check "x86-64 clang++ -O3 -march=native -ffp-contract=fast" clang++ -O3 -march=native -ffp-contract=fast
# Windows: Debian's wine64 installs its loader outside PATH.
wine=$(command -v wine64 || dpkg -L wine64 | grep -m 1 '/wine64$')
runner="env WINEDEBUG=-all WINEPREFIX=$work/wine $wine"
exe=driver.exe
check "x86-64 Windows, MinGW-w64 g++ -O3 -march=x86-64-v3 -ffp-contract=fast (under Wine)" \
  x86_64-w64-mingw32-g++-posix -O3 -march=x86-64-v3 -ffp-contract=fast
# Let Wine's server finish before the prefix is removed.
wineserver=$(command -v wineserver || dpkg -L wine64 | grep -m 1 '/wineserver64$')
WINEPREFIX="$work/wine" "$wineserver" -w
exit "$status"
