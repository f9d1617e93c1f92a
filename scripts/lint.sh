#!/usr/bin/env bash
# Format and lint checks on what changed: clang-format and clang-tidy (.clang-format, .clang-tidy) over the C++ lines
# changed since BASE. Only changed lines count, so old code is never reported; a finding fails the run.
#   scripts/lint.sh [BASE]        BASE defaults to HEAD~1 (CORE_LINT_BASE overrides); the working tree is compared
#   scripts/lint.sh --ci          BASE is the merge base with main (origin/main when there is one); on main itself,
#                                 the first parent (a merge commit: everything it brought in)
#   scripts/lint.sh --fix [BASE]  rewrites the changed lines in the house format instead of failing on them
# clang-tidy reads build/compile_commands.json (CORE_BUILD_DIR); without it only the format is checked, and under
# --ci that is a failure. Each changed .cpp is checked, and for a changed header the .cpp of the same name beside it.
# clang-tidy is CORE_CLANG_TIDY, default clang-tidy-19 (a Debian 12 package): older ones cannot read GCC 12's C++23
# library (std::expected and what derives from it, std::source_location), so most units would fail to parse.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
FIX=0
CI_BASE=0
case "${1:-}" in
  --fix) FIX=1; shift ;;
  --ci) CI_BASE=1; shift ;;
esac
BUILD_DIR=${CORE_BUILD_DIR:-build}
JOBS=${CORE_JOBS:-$(nproc)}
TIDY=${CORE_CLANG_TIDY:-clang-tidy-19}

for tool in clang-format git-clang-format "$TIDY"; do
  command -v "$tool" >/dev/null || { echo "lint.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

if [ "$CI_BASE" -eq 1 ] && [ -z "${CORE_LINT_BASE:-}" ]; then
  BASE=""
  for ref in origin/main main; do
    git rev-parse -q --verify "$ref^{commit}" >/dev/null || continue
    BASE=$(git merge-base HEAD "$ref")
    break
  done
  # On main (or with no main at all) the change under test is the last commit.
  if [ -z "$BASE" ] || [ "$BASE" = "$(git rev-parse HEAD)" ]; then BASE=HEAD~1; fi
else
  BASE=${1:-${CORE_LINT_BASE:-HEAD~1}}
fi
if ! git rev-parse -q --verify "$BASE^{commit}" >/dev/null; then
  # A shallow clone lacks the base: there is no change to look at. That is no finding of the code, so the lane says
  # so loudly and steps aside; any other missing base is a mistake of the caller.
  if [ "$CI_BASE" -eq 1 ] && [ "$(git rev-parse --is-shallow-repository 2>/dev/null)" = true ]; then
    echo "lint.sh: WARNING: base $BASE is not in this shallow clone; nothing was checked (fetch more history)" >&2
    exit 0
  fi
  echo "lint.sh: base $BASE is not in this clone (fetch more history or set CORE_LINT_BASE)" >&2
  exit 2
fi
echo "lint: changes since $(git rev-parse --short "$BASE") ($BASE)"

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
  work=$(mktemp -d -t core-lint.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # The build's commands as clang reads them: GCC's "-std=c++23" is clang's "c++2b", and the precompiled headers are
  # GCC's own format, so each unit includes the plain header text instead (a copy, away from the .gch beside it).
  # The build's -Werror is GCC's business (the build lane fails on its warnings): under clang it would turn GCC-only
  # warning names (-Wno-error=maybe-uninitialized) and clang's own warnings into errors that stop the unit's parse.
  python3 - "$BUILD_DIR/compile_commands.json" "$work" <<'EOF'
import json, os, re, shutil, sys
db, work = json.load(open(sys.argv[1])), sys.argv[2]
def plain(m):
    dst = os.path.join(work, m.group(1).strip("/").replace("/", "_"))
    if not os.path.exists(dst):
        shutil.copy(m.group(1), dst)
    return "-include " + dst
# A unity build compiles a library's files through Unity/unity_<n>_cxx.cxx; each file it includes gets that command
# with itself in place of the unity source, so clang-tidy checks it on its own.
units = []
for e in db:
    m = re.search(r"/Unity/unity_\d+_cxx\.cxx$", e["file"])
    if not m:
        units.append(e)
        continue
    for src in re.findall(r'^#include "([^"]+\.cpp)"', open(e["file"]).read(), re.M):
        units.append(dict(e, file=src, command=re.sub(r"-c \S+/Unity/unity_\d+_cxx\.cxx", "-c " + src, e["command"])))
for e in units:
    c = e["command"].replace("-std=c++23", "-std=c++2b").replace(" -Winvalid-pch", "")
    c = re.sub(r" -Werror(=\S+)?| -Wno-error=\S+", "", c) + " -Wno-unknown-warning-option"
    e["command"] = re.sub(r"-include (\S+/cmake_pch\.hxx)", plain, c)
json.dump(units, open(os.path.join(work, "compile_commands.json"), "w"))
EOF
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
  mapfile -t units < <(
    for f in "${files[@]}"; do
      case "$f" in
        *.cpp) echo "$f" ;;
        *.h) [ -f "${f%.h}.cpp" ] && echo "${f%.h}.cpp" ;;
      esac
    done | sort -u | while read -r u; do
      # Only units the build compiles (a file of a folder not in the build has no command).
      grep -qF "\"$PWD/$u\"" "$work/compile_commands.json" && echo "$u"
    done || true)
  if [ "${#units[@]}" -gt 0 ]; then
    echo "== $TIDY (${#units[@]} units)"
    mkdir -p "$work/out"
    printf '%s\n' "${units[@]}" | xargs -P "$JOBS" -I{} sh -c \
      '"$0" --quiet -p "$1" --line-filter="$2" "$3" >"$4/$(echo "$3" | tr / _).log" 2>&1 || true' \
      "$TIDY" "$work" "$filter" {} "$work/out"
    for u in "${units[@]}"; do
      log="$work/out/$(echo "$u" | tr / _).log"
      if grep -q "^Error while processing" "$log"; then
        # A unit that does not parse was not checked: say so rather than pass it.
        grep -E 'error: ' "$log" | head -5
        echo "lint: $TIDY could not parse $u"
        rc=1
      elif grep -qE '(warning|error): ' "$log"; then
        grep -E -A3 '(warning|error): ' "$log"
        rc=1
      fi
    done
    [ "$rc" -ne 0 ] && echo "lint: clang-tidy findings on changed lines"
  fi
elif [ "$CI_BASE" -eq 1 ]; then
  echo "lint: $BUILD_DIR/compile_commands.json missing; clang-tidy cannot run" >&2
  rc=1
else
  echo "lint: $BUILD_DIR/compile_commands.json missing; clang-tidy skipped"
fi
[ "$rc" -eq 0 ] && echo "lint: clean"
exit "$rc"
