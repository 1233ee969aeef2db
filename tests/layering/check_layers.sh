#!/usr/bin/env bash
# Every include of ours points down the layers of docs/ARCHITECTURE.md:
# shell -> pipelines, letters -> scan, collection -> app, store -> records -> platform.
# A header in a lower folder that names a higher one fails here, with the line.
set -u
src=${1:-$(dirname "$0")/../../src}
cd "$src" || exit 2

# folder (as a path prefix under src/) -> folders it may include
allowed_for() {
  case $1 in
    platform/*) echo "platform" ;;
    records/*) echo "platform records" ;;
    store/*) echo "platform records store" ;;
    app/*) echo "platform app" ;;
    collection/*) echo "platform records store app collection" ;;
    scan/*) echo "platform store app scan" ;;
    pipelines/*) echo "platform store app collection scan pipelines" ;;
    letters/*) echo "platform store app scan letters" ;;
    shell/desktop/*) echo "platform store app collection scan pipelines letters shell" ;;
    shell/*) echo "platform store app collection scan pipelines letters shell/[^d]" ;;
    *) echo "" ;;
  esac
}

failures=0
while IFS= read -r file; do
  allowed=$(allowed_for "$file")
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    case $target in */*) ;; *) continue ;; esac  # a local test header, not a layer
    ok=0
    for prefix in $allowed; do
      if [[ $target =~ ^$prefix ]]; then ok=1; break; fi
    done
    # records is part of scan for everything above the store
    if [ $ok -eq 0 ] && [[ $target == records/* ]] && [[ " $allowed " == *" scan "* ]]; then ok=1; fi
    if [ $ok -eq 0 ]; then
      echo "$file includes $target, which is not below it"
      failures=$((failures + 1))
    fi
  done < <(grep -h '^#include "' "$file")
done < <(find . -name '*.hpp' -o -name '*.cpp' | sed 's#^\./##' | sort)

if [ "$failures" -ne 0 ]; then echo "$failures includes point up"; exit 1; fi
echo "every include points down"
