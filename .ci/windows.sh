#!/usr/bin/env bash
# Windows check: cross-builds DraloSimulator.dll for 32-bit (i686) and 64-bit (x86-64) Windows
# with mingw-w64, checks both export tables and imports, and runs both under Wine: the host test
# program (wintest.exe) and a Linux-side client that talks to a device inside the Wine process.
#
# Runs as root, non-interactively. Build folders: build-win32/, build-win64/, build-wine/ (the
# private Wine prefix and the test runs' working folders). Exit code 0 only when all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export DEBIAN_FRONTEND=noninteractive

say() { printf '[windows] %s\n' "$*"; }
fail() { printf '[windows] FAIL: %s\n' "$*"; exit 1; }

# --- Packages -------------------------------------------------------------------------------

# 32-bit Linux programs (Wine's 32-bit side) run natively on most x86-64 kernels. Some virtual
# machines cannot run them; there they run under qemu's user-mode emulator.
i386_runs() { /lib/ld-linux.so.2 --version >/dev/null 2>&1; }

need=()
for pkg in cmake ninja-build g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
command -v python3 >/dev/null 2>&1 || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  say "installing: ${need[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  timeout 300 apt-get update -qq
  timeout 900 apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if ! i386_runs; then
  # qemu 7 takes minutes to start one 32-bit Wine process; 8.1 and later take about a second.
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  qemu_ok() {
    command -v qemu-i386-static >/dev/null 2>&1 &&
      dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || echo 0)" ge 1:8.1
  }
  if ! qemu_ok; then
    say "this kernel runs no 32-bit programs: installing qemu's user-mode emulator"
    if [ "$codename" = bookworm ]; then
      echo 'deb http://deb.debian.org/debian bookworm-backports main' \
        >/etc/apt/sources.list.d/bookworm-backports.list
      timeout 300 apt-get update -qq
      timeout 600 apt-get install -y -qq --no-install-recommends -t bookworm-backports \
        qemu-user-static >/dev/null
    else
      timeout 300 apt-get update -qq
      timeout 600 apt-get install -y -qq --no-install-recommends qemu-user-static >/dev/null
    fi
    qemu_ok || fail "no qemu-user-static 8.1 or later to run 32-bit Wine"
  fi
  # Hand 32-bit x86 ELF programs to qemu ('F': the emulator is opened now, so it also works
  # from any mount namespace). Registered anew each time, so an upgraded qemu is the one used.
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  [ -e "$binfmt/qemu-i386" ] && echo -1 >"$binfmt/qemu-i386"
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$(command -v qemu-i386-static)"':F' \
    >"$binfmt/register"
  i386_runs || fail "32-bit programs still do not run"
  say "32-bit programs run under $(qemu-i386-static --version | head -n 1)"
fi

# --- Build ----------------------------------------------------------------------------------

for bits in 32 64; do
  toolchain=$([ $bits = 32 ] && echo cmake/mingw-i686.cmake || echo cmake/mingw-x86_64.cmake)
  say "building build-win$bits"
  timeout 300 cmake -S . -B "build-win$bits" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  timeout 900 cmake --build "build-win$bits" -j2 >"build-win$bits/build.log" 2>&1 ||
    { tail -n 50 "build-win$bits/build.log"; fail "build-win$bits did not build"; }
done

# --- Export and import tables ---------------------------------------------------------------

# The exports are exactly the functions of the public header, by plain name: no leading
# underscore, no @N suffix.
expected=$(grep -o 'DRALO_CALL [A-Za-z0-9_]*(' include/DraloSimulator.h | sed 's/DRALO_CALL //; s/($//' | sort)
def=$(sed -n '/^EXPORTS/,$p' src/api/DraloSimulator.def | sed '1d; s/;.*//; s/[[:space:]]//g; /^$/d' | sort)
[ "$expected" = "$def" ] || fail "src/api/DraloSimulator.def does not list the header's exports"
allowed_dlls='^(KERNEL32|WS2_32|msvcrt|ucrtbase|USER32|ADVAPI32|api-ms-win-crt-[a-z0-9-]+)\.dll$'

for bits in 32 64; do
  objdump=$([ $bits = 32 ] && echo i686-w64-mingw32-objdump || echo x86_64-w64-mingw32-objdump)
  format=$([ $bits = 32 ] && echo pei-i386 || echo pei-x86-64)
  dll="build-win$bits/DraloSimulator.dll"
  exe="build-win$bits/wintest.exe"
  $objdump -f "$dll" | grep -q "file format $format" || fail "$dll is not $format"
  exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
  if [ "$exports" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$exports") || true
    fail "$dll exports differ from the header (left: header, right: DLL)"
  fi
  for file in "$dll" "$exe"; do
    imports=$($objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
    bad=$(echo "$imports" | grep -Eiv "$allowed_dlls" || true)
    [ -z "$bad" ] || fail "$file imports non-system DLLs: $bad"
  done
  say "$dll: $(echo "$exports" | wc -l) plain exports; imports $(echo $($objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p'))"
done

# --- Wine -----------------------------------------------------------------------------------

export WINEDEBUG=-all
export WINEPREFIX="$ROOT/build-wine/prefix"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or browser engine installs in the prefix
mkdir -p "$ROOT/build-wine"
cleanup() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ] || [ -z "$(ls -A "$WINEPREFIX/drive_c/windows/syswow64" 2>/dev/null)" ]; then
  rm -rf "$WINEPREFIX"
  say "creating the Wine prefix (the first start takes a while)"
  timeout 600 wine wineboot -i >"$ROOT/build-wine/wineboot.log" 2>&1 ||
    { cat "$ROOT/build-wine/wineboot.log"; fail "wineboot did not finish"; }
  timeout 120 wineserver -w || true
fi
# One server for all the runs below, so each program starts at once.
wineserver -p 120

# 32-bit programs go through the "wine" starter; 64-bit ones straight to the 64-bit loader.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine64" ] || fail "no 64-bit Wine loader"
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

status=0
for bits in 32 64; do
  loader=$([ $bits = 32 ] && echo wine || echo "$wine64")
  bin="$ROOT/build-win$bits"
  run="$ROOT/build-wine/run$bits"
  rm -rf "$run" && mkdir -p "$run"

  say "wintest ($bits-bit) under Wine"
  # From a folder of its own: the checks create "logs" in the working directory.
  if (cd "$run" && timeout 300 $loader "$bin/wintest.exe" "$(windows_path "$bin/DraloSimulator.dll")") \
    >"$run/wintest.log" 2>&1; then
    grep -E '^wintest[0-9]+: ' "$run/wintest.log"
  else
    grep -E '^\[wintest\] FAIL|^wintest[0-9]+: ' "$run/wintest.log" || tail -n 40 "$run/wintest.log"
    say "wintest ($bits-bit) failed; full output in $run/wintest.log"
    status=1
  fi

  say "Linux client against a device in the $bits-bit Wine process"
  served=0
  for attempt in 1 2 3; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    (cd "$run" && exec timeout 120 $loader "$bin/wintest.exe" serve-once "$port" 60 \
      "$(windows_path "$bin/DraloSimulator.dll")") >"$run/serve.log" 2>&1 &
    server=$!
    for _ in $(seq 1 300); do
      grep -q -e 'serving on' -e 'did not come up' "$run/serve.log" 2>/dev/null && break
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q 'serving on' "$run/serve.log"; then
      served=1
      break
    fi
    wait "$server" || true  # the port was taken meanwhile: another one
  done
  if [ $served = 0 ]; then
    cat "$run/serve.log"
    say "the device did not come up in the $bits-bit Wine process"
    status=1
    continue
  fi
  client_ok=1
  timeout 60 python3 wintest/linux_client.py "$port" || client_ok=0
  wait "$server" || client_ok=0
  grep -q "callback port=$port connections=1 id=[0-9]* inputs=0 outputs=1" "$run/serve.log" ||
    { say "the host callback did not see output 1 on"; client_ok=0; }
  grep -q '\[wintest\] stopped' "$run/serve.log" || client_ok=0
  if [ $client_ok = 1 ]; then
    say "Linux client ($bits-bit device): passed"
  else
    cat "$run/serve.log"
    say "Linux client ($bits-bit device): failed"
    status=1
  fi
done

[ $status = 0 ] || fail "see above"
say "all Windows checks passed"
