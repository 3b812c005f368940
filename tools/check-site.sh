#!/usr/bin/env bash
# Builds the package's pkgdown site from a copy of the working tree (so that
# the build leaves no objects in it), makes it load every script, style and
# font from itself (tools/site/localize.py, with assets installed from the
# npm registry by tools/site/package-lock.json), serves it on loopback and
# opens its pages in headless Chromium, which is kept off every host but
# loopback. A page fails when Chromium cannot load it, when its DOM lacks the
# text the page exists to show, when it logs any JavaScript error or a
# resource that did not load, when its visible text shows TeX source, or when
# its "On this page" list is empty (tools/site/inspect_page.py).
#
# The same checks are first run on the site as pkgdown wrote it, whose maths
# and table of contents depend on scripts from outside: they must fail
# there, or they could not catch the fault. Screenshots of the home page, a
# reference page with formulas and the article go to $SITE_SCREENSHOTS (by
# default a folder that is removed at the end).
#
#   bash tools/check-site.sh
#
# Needs pkgdown, npm, python3 and chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
shots=${SITE_SCREENSHOTS:-$work/screenshots}
mkdir -p "$shots" "$work/pkg" "$work/assets"

(cd "$root" && tar cf - --exclude=./.git --exclude=./docs --exclude='./src/*.o' \
   --exclude='./src/*.so' --exclude='./src/*.dll' .) | tar xf - -C "$work/pkg"
Rscript -e 'args <- commandArgs(TRUE)
  options(pkgdown.internet = FALSE)
  pkgdown::build_site(args[1], override = list(destination = args[2]), preview = FALSE,
                      new_process = FALSE, install = TRUE)' "$work/pkg" "$work/raw" \
  >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
echo "site built: $(find "$work/raw" -name '*.html' | wc -l) pages"

cp "$root"/tools/site/package.json "$root"/tools/site/package-lock.json \
   "$root"/tools/site/.npmrc "$work/assets/"
(cd "$work/assets" && npm ci --no-fund --no-audit --loglevel=error >"$work/npm.log" 2>&1) \
  || { cat "$work/npm.log"; exit 1; }
cp -r "$work/raw" "$work/site"
python3 "$root/tools/site/localize.py" "$work/site" "$work/assets/node_modules"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/site/index.html')" \
    2>/dev/null && break
  sleep 0.2
done

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses to start as root without it
chrome() {  # URL, then what to do with the page
  local profile
  profile=$(mktemp -d -p "$work")
  timeout 120 chromium --headless=new "${sandbox[@]}" --disable-gpu --disable-quic \
    --no-first-run --disable-background-networking --disable-component-update \
    --disable-sync --user-data-dir="$profile" \
    --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" \
    --enable-logging=stderr --v=0 --virtual-time-budget=10000 --window-size=1280,1600 \
    "${@:2}" "$1"
}
check_page() {  # site folder, page, then the texts its DOM must contain
  local site=$1 page=$2; shift 2
  if ! chrome "http://127.0.0.1:$port/$site/$page" --dump-dom \
       >"$work/dom.html" 2>"$work/chromium.log"; then
    echo "$page: Chromium could not load it"; tail -n 20 "$work/chromium.log"; return 1
  fi
  python3 "$root/tools/site/inspect_page.py" "$page" "$work/dom.html" "$work/chromium.log" "$@"
}
screenshot() {  # page, file
  chrome "http://127.0.0.1:$port/site/$1" --screenshot="$shots/$2" >/dev/null 2>&1 \
    && echo "screenshot of $1: $shots/$2"
}

echo "-- the site as pkgdown wrote it: its maths and contents must be caught"
if check_page raw reference/kovrin-package.html "kovrin"; then
  echo "the checks passed a page whose maths and table of contents need scripts from outside"
  exit 1
fi
echo "-- the site as served"
status=0
check_page site index.html "kovrin" "lbfgs_minimize" "Getting started" || status=1
check_page site reference/index.html "lbfgs_minimize()" "lbfgs_product()" \
  "plot(<i>&lt;kovrin_lbfgs&gt;</i>)" || status=1
check_page site reference/kovrin-package.html "What H·g is" "MathJax" || status=1
check_page site reference/lbfgs_minimize.html "Stopping rules" "MathJax" || status=1
check_page site reference/lbfgs_product.html "MathJax" || status=1
check_page site articles/kovrin.html "Getting started with kovrin" "A logistic regression" \
  "When to pick which method" "<img" || status=1
screenshot index.html home.png
screenshot reference/kovrin-package.html reference-kovrin.png
screenshot articles/kovrin.html article.png
exit "$status"
