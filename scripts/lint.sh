#!/usr/bin/env bash
# Format and lint checks on what changed: clang-format and clang-tidy (.clang-format, .clang-tidy) over the C++ lines
# changed since BASE. Only changed lines count, so old code is never reported; a finding fails the run.
#   scripts/lint.sh [BASE]        BASE defaults to HEAD~1 (CORE_LINT_BASE overrides); the working tree is compared
#   scripts/lint.sh --fix [BASE]  rewrites the changed lines in the house format instead of failing on them
# clang-tidy needs build/compile_commands.json (CORE_BUILD_DIR); without it only the format is checked.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
FIX=0
if [ "${1:-}" = --fix ]; then FIX=1; shift; fi
BASE=${1:-${CORE_LINT_BASE:-HEAD~1}}
BUILD_DIR=${CORE_BUILD_DIR:-build}
JOBS=${CORE_JOBS:-$(nproc)}

for tool in clang-format clang-tidy git-clang-format; do
  command -v "$tool" >/dev/null || { echo "lint.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$BASE" -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' \
  'tests/*.h' 'bench/*.cpp' 'bench/*.h')
if [ "${#files[@]}" -eq 0 ]; then
  echo "lint: nothing changed since $BASE"
  exit 0
fi
rc=0

echo "== clang-format (${#files[@]} files changed since $BASE)"
if [ "$FIX" -eq 1 ]; then
  git clang-format --quiet "$BASE" -- "${files[@]}" || true
else
  out=$(git clang-format --diff "$BASE" -- "${files[@]}" 2>&1 || true)
  case "$out" in
    "" | *"no modified files to format"* | *"clang-format did not modify any files"*) ;;
    *) printf '%s\n' "$out"; echo "lint: changed lines are not in the house format (scripts/lint.sh --fix)"; rc=1 ;;
  esac
fi

if [ -f "$BUILD_DIR/compile_commands.json" ]; then
  # The changed line ranges of each file, as clang-tidy's line filter.
  filter=$(git diff -U0 "$BASE" -- "${files[@]}" | python3 -c '
import json, re, sys
out, name = {}, None
for line in sys.stdin:
    if line.startswith("+++ "):
        name = line[6:].strip() if line.startswith("+++ b/") else None
    elif line.startswith("@@") and name:
        m = re.search(r"\+(\d+)(?:,(\d+))?", line)
        start, count = int(m.group(1)), int(m.group(2) or 1)
        if count:
            out.setdefault(name, []).append([start, start + count - 1])
print(json.dumps([{"name": n, "lines": r} for n, r in out.items()]))')
  mapfile -t units < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' || true)
  if [ "${#units[@]}" -gt 0 ]; then
    echo "== clang-tidy (${#units[@]} units)"
    log=$(mktemp)
    printf '%s\n' "${units[@]}" | xargs -P "$JOBS" -I{} clang-tidy --quiet -p "$BUILD_DIR" --line-filter="$filter" {} \
      >"$log" 2>/dev/null || true
    if grep -qE '(warning|error): ' "$log"; then
      grep -E -A3 '(warning|error): ' "$log"
      echo "lint: clang-tidy findings on changed lines"
      rc=1
    fi
    rm -f "$log"
  fi
else
  echo "lint: $BUILD_DIR/compile_commands.json missing; clang-tidy skipped"
fi
[ "$rc" -eq 0 ] && echo "lint: clean"
exit "$rc"
