#!/usr/bin/env bash
# check_layers.sh over small trees of one file each: every include that points up, or
# leaves the table, fails it; includes down the table pass.
set -u
check=$(cd "$(dirname "$0")" && pwd)/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected result | file | the line it holds
cases=(
  "fail|platform/a.hpp|#include \"store/b.hpp\""
  "fail|records/a.hpp|#include \"scan/b.hpp\""
  "fail|store/a.cpp|#include \"app/app.hpp\""
  "fail|collection/a.cpp|#include \"records/scan_records.hpp\""
  "fail|scan/a.cpp|#include \"collection/seek_source.hpp\""
  "fail|letters/a.cpp|#include \"pipelines/scan_pipeline.hpp\""
  "fail|shell/a.cpp|#include \"shell/desktop/bridge.hpp\""
  "fail|store/a.cpp|#include \"../pipelines/scan_pipeline.hpp\""
  "fail|tools/a.cpp|#include \"platform/json.hpp\""
  "fail|scan/a.cpp|  #  include \"shell/commands.hpp\""
  "pass|store/a.cpp|#include \"records/scan_records.hpp\""
  "pass|app/a.cpp|#include \"a.hpp\""
  "pass|pipelines/a.cpp|#include \"collection/seek_source.hpp\""
  "pass|shell/desktop/a.cpp|#include \"shell/commands.hpp\""
  "pass|platform/helper_guard/a.cpp|#include \"platform/process.hpp\""
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$entry"
  tree="$work/case"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '#pragma once\n%s\n' "$line" >"$tree/$file"
  if "$check" "$tree" >"$work/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "$file with '$line': expected $expected, got $got"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "all ${#cases[@]} cases as expected"
