#!/usr/bin/env bash
# Median time from navigation start to the first answered command in the real
# window (Xvfb), for the page and for a bare page that only asks for the saved
# jobs, and their ratio; then the Brotli sizes of the embedded files.
#   bench/page/page_start.sh [build folder]
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A fresh data folder, no credential, and a service address that answers at once
# with a refusal: nothing leaves the machine.
export XDG_DATA_HOME="$work/data" HOME="$work/home" NO_AT_BRIDGE=1 QOB_API_URL=http://127.0.0.1:9/
unset QOB_API_CREDENTIAL QOB_SCAN_CONCURRENCY
mkdir -p "$HOME"
cd "$work"

measure() {
  xvfb-run -a -s "-screen 0 1600x1200x24" "$1" 2>/dev/null | sed -n 's/^probe start //p'
}
median() { sed -n 's/.*"medianMs":\([0-9.]*\).*/\1/p' <<<"$1"; }

page=$(measure "$build/qob_page_start_probe")
bare=$(measure "$build/qob_bare_page_start_probe")
echo "navigation start to the first answered command, real window, median of the reloads:"
echo "  page:      $page"
echo "  bare page: $bare"
awk -v page="$(median "$page")" -v bare="$(median "$bare")" \
  'BEGIN { if (bare > 0) printf "  ratio page / bare: %.2f (aim: at most 1.3)\n", page / bare; else print "  no ratio: the bare page was not measured" }'
echo
"$build/bench/page/qob_page_asset_sizes"
