#!/usr/bin/env bash
# Every include of ours points down the layers of docs/ARCHITECTURE.md ("Layers and
# folders"): the table below is that table's "May use" column, folder by folder, with
# nothing added. An include from a folder the table does not name, or of a folder its
# row does not name, fails here with the line.
#   check_layers.sh [src folder]
set -u
src=${1:-$(dirname "$0")/../../src}
cd "$src" || exit 2

# A file's folder: shell/desktop is a row of its own, every other folder is its first
# path element.
folder_of() {
  case $1 in
    shell/desktop/*) echo "shell/desktop" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

# folder -> the folders it may include (its own among them)
may_use() {
  case $1 in
    platform) echo "platform" ;;
    records) echo "records platform" ;;
    store) echo "store platform records" ;;
    app) echo "app platform" ;;
    collection) echo "collection platform store app" ;;
    scan) echo "scan platform records store app" ;;
    pipelines) echo "pipelines platform records store app collection scan" ;;
    letters) echo "letters platform records store app scan" ;;
    shell) echo "shell platform records store app collection scan pipelines letters" ;;
    shell/desktop) echo "shell/desktop platform records store app collection scan pipelines letters shell" ;;
    *) echo "" ;;
  esac
}

failures=0
while IFS= read -r file; do
  allowed=" $(may_use "$(folder_of "$file")") "
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    case $target in */*) ;; *) continue ;; esac  # beside the including file
    if [[ $allowed != *" $(folder_of "$target") "* ]]; then
      echo "$file includes $target, which is not below it"
      failures=$((failures + 1))
    fi
  done < <(grep -h '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find . \( -name '*.hpp' -o -name '*.cpp' \) | sed 's#^\./##' | sort)

if [ "$failures" -ne 0 ]; then echo "$failures includes point up"; exit 1; fi
echo "every include points down"
