#!/usr/bin/env bash
# Builds the package's pkgdown site into a temporary folder, serves it on
# loopback and opens its home page, reference index and article in headless
# Chromium. A page fails when Chromium cannot load it, when its DOM lacks the
# text the page exists to show, or when it logs a JavaScript error.
#
#   bash tools/check-site.sh
#
# Needs pkgdown, python3 (for the server) and chromium. The site's template
# loads some scripts from public CDNs, which a machine without a network
# cannot reach; Chromium is kept off every host but loopback, so that the
# run is the same everywhere, and errors that follow from one of those
# scripts not loading are listed apart. Any other console error fails the
# page.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Rscript -e 'args <- commandArgs(TRUE)
  options(pkgdown.internet = FALSE)
  pkgdown::build_site(args[1], override = list(destination = args[2]), preview = FALSE,
                      new_process = FALSE, install = TRUE)' "$root" "$work/site" \
  >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
echo "site built: $(find "$work/site" -name '*.html' | wc -l) pages"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/index.html')" \
    2>/dev/null && break
  sleep 0.2
done

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses to start as root without it
status=0
check_page() {  # path, then the texts its DOM must contain
  local page=$1; shift
  local profile
  profile=$(mktemp -d -p "$work")
  if ! timeout 120 chromium --headless=new "${sandbox[@]}" --disable-gpu --disable-quic \
       --no-first-run --disable-background-networking --disable-component-update \
       --disable-sync --user-data-dir="$profile" \
       --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" \
       --enable-logging=stderr --v=0 --virtual-time-budget=10000 \
       --dump-dom "http://127.0.0.1:$port/$page" >"$work/dom.html" 2>"$work/chromium.log"; then
    echo "$page: Chromium could not load it"; tail -n 20 "$work/chromium.log"; status=1; return
  fi
  local text
  for text in "$@"; do
    if ! grep -qF "$text" "$work/dom.html"; then
      echo "$page: the page does not show \"$text\""; status=1
    fi
  done
  python3 - "$page" "$work/chromium.log" <<'EOF' || status=1
import re, sys
page, log = sys.argv[1], open(sys.argv[2], errors="replace").read()
# One console message per line that names CONSOLE, up to its source.
messages = re.findall(r'CONSOLE[^\]]*\] "(.*?)", source: (\S*)', log, re.S)
# What a template script that did not load leaves behind.
third_party = re.compile(
    r"headroom is not a function|Toc is not defined|ClipboardJS is not defined|"
    r"Fuse is not defined|autocomplete is not a function|[Mm]ark is not (a function|defined)|"
    r"MathJax is not defined|Not allowed to load local resource: file://|"
    r"Failed to load resource: net::ERR_NAME_NOT_RESOLVED")
errors = [m for m in messages if re.search(r"Uncaught|Error|exception|Failed|Not allowed", m[0])]
own = [m for m in errors if not third_party.search(m[0])]
print(f"{page}: rendered; {len(own)} JavaScript errors of its own, "
      f"{len(errors) - len(own)} from template scripts that did not load")
for message, source in own:
    print(f"  error: {message.splitlines()[0]} ({source})")
for message, source in errors:
    if third_party.search(message):
        print(f"  a template script did not load (no network here): {message.splitlines()[0]}")
sys.exit(1 if own else 0)
EOF
}

check_page index.html "kovrin" "lbfgs_minimize" "Getting started"
check_page reference/index.html "lbfgs_minimize()" "lbfgs_product()" "plot(<i>&lt;kovrin_lbfgs&gt;</i>)"
check_page articles/kovrin.html "Getting started with kovrin" "A logistic regression" \
  "When to pick which method" "<img"
exit "$status"
