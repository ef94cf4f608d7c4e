#!/usr/bin/env bash
# check() evaluates its condition text, which reads variables that look unused here.
# shellcheck disable=SC2034
# The package suite: the Debian package as a photographer's machine gets it.
#  1. `make package` refuses a package without a service address, and for one that is not https
#     unless it is a local test build;
#  2. a local test build for a stand-in service of this run (BUILD_DIR-package-test): what the
#     package holds and depends on, its menu entry and software-centre description validated,
#     lintian without an error;
#  3. installed with apt-get, under Xvfb: the installed program's window (the window suite's
#     checks), and a PNG in a linked folder derived through the installed libvips module and
#     uploaded to the stand-in;
#  4. purged: no file of the package is left.
# Installs system-wide, so it needs root (or sudo), and refuses to run over an installed kestrune.
# Usage: scripts/tests/package.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
devservice="$build/kestrune-devservice"
[ -x "$devservice" ] || { echo "package: $devservice is not built" >&2; exit 1; }
if [ -z "${KESTRUNE_PACKAGE_SESSION:-}" ]; then
  if dpkg-query -W -f='${Status}' kestrune 2>/dev/null | grep -q "installed"; then
    echo "package: kestrune is installed on this machine; this suite installs and purges its" \
      "own, so remove it first (apt-get purge kestrune)" >&2
    exit 1
  fi
  export KESTRUNE_PACKAGE_SESSION=1
  # The session gets a home of its own; the package's build keeps the compiler cache of the
  # test build, which holds most of what it compiles.
  if command -v ccache >/dev/null; then
    CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
    export CCACHE_DIR
  fi
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build" 2> >(
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=120 -y -q "$@"; }

scratch=$(mktemp -d)
pids=()
installed=0
# shellcheck source=tools/testlib/stand_in.sh
. tools/testlib/stand_in.sh
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_started
  [ "$installed" -eq 0 ] || apt_get purge kestrune >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_CACHE_HOME=$scratch/cache NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
printf 'kestrune-package-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# shellcheck source=tools/testlib/checks.sh
. tools/testlib/checks.sh

echo "-- service addresses a package refuses"
refused() {  # refused NAME EXPECTED_TEXT MAKE_ARGS...
  local name=$1 text=$2
  shift 2
  local status=0
  make --no-print-directory package PACKAGE_BUILD="$scratch/refused" "$@" \
    >"$scratch/refused.log" 2>&1 || status=$?
  check "$name" '[ "$status" -ne 0 ] && grep -qF -- "$text" "$scratch/refused.log"' \
    "status $status: $(grep -m1 'package:' "$scratch/refused.log" || tail -n 1 "$scratch/refused.log")"
  rm -rf "$scratch/refused"
}
refused "no service address" "package: no service address"
refused "an http address without LOCAL_TEST_BUILD" \
  "package: the service address http://127.0.0.1:1431 is not https" SERVICE_URL=http://127.0.0.1:1431
refused "an address that is not a URL" "is not a service address" \
  SERVICE_URL='https://host/"; touch injected; echo "'
check "the address is never run as shell syntax" '[ ! -e injected ]'

echo "-- a local test build for this run's stand-in service"
start_stand_in "$build" "$scratch/service" "$scratch/service.log" ||
  { fail "the stand-in service starts"; finish_checks package; }
service=$service_url

# Beside the test build (not inside it), so that the compiler cache finds its objects again.
package_build=$build-package-test
if ! make --no-print-directory package PACKAGE_BUILD="$package_build" SERVICE_URL="$service" \
  LOCAL_TEST_BUILD=1 >"$scratch/make.log" 2>&1; then
  tail -n 40 "$scratch/make.log"
  fail "make package builds the local test package"
  finish_checks package
fi
deb=$package_build/kestrune_1.0.0_amd64.deb
check "make package writes kestrune_1.0.0_amd64.deb" '[ -f "$deb" ]'
[ -f "$deb" ] || finish_checks package

check "the page is built for the given service address" \
  'grep -qE "[\"\`]$service[\"\`]" "$package_build"/dist/assets/*.js'
check "the test build's page keeps its own settings" \
  '! grep -qF "$service" "$root"/dist/assets/*.js 2>/dev/null'

echo "-- what the package holds"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$scratch/files"
cat >"$scratch/expected" <<'EOF'
/usr/bin/kestrune
/usr/lib/kestrune/libkestrune_vips.so
/usr/share/applications/com.kestrune.desktop.desktop
/usr/share/doc/kestrune/changelog.gz
/usr/share/doc/kestrune/copyright
/usr/share/icons/hicolor/128x128/apps/com.kestrune.desktop.png
/usr/share/icons/hicolor/256x256/apps/com.kestrune.desktop.png
/usr/share/icons/hicolor/32x32/apps/com.kestrune.desktop.png
/usr/share/icons/hicolor/scalable/apps/com.kestrune.desktop.svg
/usr/share/metainfo/com.kestrune.desktop.metainfo.xml
EOF
files_diff=$(diff "$scratch/expected" "$scratch/files" || true)
check "it holds the program, its module, the menu entry, the icons and the metainfo, nothing else" \
  '[ -z "$files_diff" ]' "$files_diff"
check "its name and version are kestrune 1.0.0" \
  '[ "$(dpkg-deb -f "$deb" Package Version | tr "\n" " ")" = "Package: kestrune Version: 1.0.0 " ]'
depends=$(dpkg-deb -f "$deb" Depends)
check "its dependencies come from the linked libraries" \
  'grep -q "libvips42" <<<"$depends" && grep -q "libwebkit2gtk-4.1-0" <<<"$depends" &&
   grep -q "libsecret-1-0" <<<"$depends" && grep -q "libc6 (>=" <<<"$depends"' "$depends"

contents=$scratch/contents
dpkg-deb -x "$deb" "$contents"
desktop=$contents/usr/share/applications/com.kestrune.desktop.desktop
desktop_status=0
desktop_log=$(desktop-file-validate "$desktop" 2>&1) || desktop_status=$?
check "desktop-file-validate passes on the menu entry" \
  '[ "$desktop_status" -eq 0 ] && [ -z "$desktop_log" ]' "$desktop_log"
entry() { sed -n "s/^$1=//p" "$desktop"; }
check "the menu entry starts kestrune as Kestrune, under Photography" \
  '[ "$(entry Name)" = Kestrune ] && [ "$(entry Exec)" = kestrune ] &&
   [ "$(entry Icon)" = com.kestrune.desktop ] && grep -q "Photography;" <<<"$(entry Categories)"'
appstream_status=0
appstream_log=$(appstreamcli validate --no-net \
  "$contents/usr/share/metainfo/com.kestrune.desktop.metainfo.xml" 2>&1) || appstream_status=$?
check "appstreamcli validate passes on the metainfo" '[ "$appstream_status" -eq 0 ]' "$appstream_log"
for size in 32 128 256; do
  png=$contents/usr/share/icons/hicolor/${size}x${size}/apps/com.kestrune.desktop.png
  check "the ${size} px icon is a ${size} x ${size} PNG" \
    '[ "$(identify -format "%m %wx%h" "$png" 2>/dev/null)" = "PNG ${size}x${size}" ]'
done
check "the stripped program carries no debug sections" \
  '! readelf -S "$contents/usr/bin/kestrune" | grep -q "\.debug_info"'
lint_status=0
lintian --fail-on error --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1 ||
  lint_status=$?
check "lintian reports no error" \
  '[ "$lint_status" -eq 0 ] && ! grep -q "^E:" "$scratch/lintian.log"' \
  "status $lint_status: $(grep -v "^[WIN]:" "$scratch/lintian.log" | head -n 5)"

echo "-- installed"
# Every folder the package writes to (what other packages do meanwhile stays out of the lists).
watched=(/usr/bin /usr/lib/kestrune /usr/share/applications /usr/share/icons/hicolor
  /usr/share/metainfo /usr/share/doc/kestrune)
snapshot() {
  { find "${watched[@]}" 2>/dev/null || true; find /var/lib/dpkg/info -name 'kestrune*'; } |
    sort >"$1"
}
snapshot "$scratch/before"
if apt_get install "$deb" >"$scratch/install.log" 2>&1; then
  installed=1
  pass "apt-get install ./kestrune_1.0.0_amd64.deb"
else
  tail -n 20 "$scratch/install.log"
  fail "apt-get install ./kestrune_1.0.0_amd64.deb"
  finish_checks package
fi
check "the installed program names no path of its build folder (no module is looked for there)" \
  '! grep -qaF "$package_build" /usr/bin/kestrune'
check "dpkg knows the installed files" \
  '[ "$(dpkg -L kestrune | grep -c "^/usr/bin/kestrune$")" = 1 ]'

# The photographer's account, event and signed-in token, and a linked folder with a PNG in it,
# as an earlier session of the program would have left them.
stand_in_sign_in "$service" "Gala 2026" "$scratch/login.json"
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
  "$scratch/login.json" "$1"; }
event=$(field event)
printf '%s' "$(field token)" | secret-tool store --label="Kestrune session token" \
  xdg:schema com.kestrune.desktop item session-token
shoot=$scratch/shoot
mkdir -p "$shoot" "$XDG_CONFIG_HOME/com.kestrune.desktop"
convert -size 900x600 plasma:fractal -seed 7 "$shoot/IMG_0001.png"
cat >"$XDG_CONFIG_HOME/com.kestrune.desktop/folders.json" <<EOF
[{"id": "0123456789ab", "path": "$shoot", "event_id": "$event", "event_title": "$(field title)",
  "quality": "standard", "active": true, "file_originals": false, "uploaded": 0,
  "last_sync_ms": null}]
EOF

# shellcheck source=tools/testlib/program_window.sh
. tools/testlib/program_window.sh
program_window_checks /usr/bin/kestrune "$scratch/program.log" "$scratch/installed-window.png"
if [ -n "$program_window" ]; then
  wm_class=$(xprop -id "$program_window" WM_CLASS || true)
  check "the menu entry's StartupWMClass is the window's class" \
    'grep -qF "\"$(entry StartupWMClass)\"" <<<"$wm_class"' "$wm_class"
fi

uploads=$scratch/service/uploads/$event
uploaded=""
for _ in $(seq 1 300); do
  uploaded=$(find "$uploads" -type f 2>/dev/null | head -n 1 || true)
  [ -n "$uploaded" ] && break
  sleep 0.2
done
ledger=$XDG_CONFIG_HOME/com.kestrune.desktop/ledger/0123456789ab.json
check "the installed program derives the PNG through its module and uploads a JPEG" \
  '[ -n "$uploaded" ] && [ "$(identify -format %m "$uploaded" 2>/dev/null)" = JPEG ]' \
  "$(tail -n 5 "$scratch/program.log")"
ledger_status() {  # the status of one file in the ledger, whatever nests it
  python3 - "$ledger" "$1" <<'EOF' 2>/dev/null || true
import json, sys
def find(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == sys.argv[2] and isinstance(value, dict) and "status" in value:
                return value["status"]
            found = find(value)
            if found:
                return found
    elif isinstance(node, list):
        for value in node:
            found = find(value)
            if found:
                return found
    return None
print(find(json.load(open(sys.argv[1]))) or "")
EOF
}
status=""
for _ in $(seq 1 100); do  # the engine sends its ledger rows after the upload
  status=$(ledger_status IMG_0001.png)
  [ "$status" = uploaded ] && break
  sleep 0.2
done
check "the ledger records the PNG as uploaded" '[ "$status" = uploaded ]' "${status:-not recorded}"
kill "${program_pid:-0}" 2>/dev/null || true

echo "-- purged"
if apt_get purge kestrune >"$scratch/purge.log" 2>&1; then
  installed=0
  pass "apt-get purge kestrune"
else
  tail -n 20 "$scratch/purge.log"
  fail "apt-get purge kestrune"
fi
snapshot "$scratch/after"
left=$(diff "$scratch/before" "$scratch/after" || true)
check "no file of the package is left behind" '[ -z "$left" ]' "$(head -n 10 <<<"$left")"
check "dpkg no longer knows kestrune" \
  '! dpkg-query -W -f="\${Status}" kestrune 2>/dev/null | grep -q "installed"'

finish_checks package
