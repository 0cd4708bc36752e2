#!/usr/bin/env bash
# Runs the quick benchmark and checks that it completes and writes valid JSON, then prints its
# table. A missed speed or memory target never fails this script: timings on a shared machine
# are information, not a test. It fails when dralo-bench crashes, hangs, reports a case that
# could not be measured (a client not greeted, a change that did not reach every client), or
# writes JSON that does not parse or lacks the expected fields.
#
#   .ci/bench.sh [BUILD_DIR]      (default: $BUILD_DIR, or build)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
bench="$build/bench/dralo-bench"

if [ ! -x "$bench" ]; then
  echo "bench.sh: $bench is missing; building it" >&2
  cmake --build "$build" --target dralo-bench -j2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
json="$work/bench.json"

status=0
# --quick finishes in well under a minute; five minutes means it hangs.
timeout --kill-after=10 300 "$bench" --quick --json "$json" >"$work/table.txt" 2>"$work/progress.txt" ||
  status=$?
cat "$work/table.txt"
if [ "$status" -ne 0 ]; then
  cat "$work/progress.txt" >&2
  echo "bench.sh: dralo-bench exited with status $status" >&2
  exit 1
fi
if [ ! -s "$json" ]; then
  echo "bench.sh: dralo-bench wrote no JSON" >&2
  exit 1
fi

if command -v python3 >/dev/null 2>&1 && python3 -c 'import json' >/dev/null 2>&1; then
  python3 - "$json" <<'PY'
import json, numbers, sys

with open(sys.argv[1]) as f:
    doc = json.load(f)
cases = doc.get("cases")
if not isinstance(cases, list) or not cases:
    sys.exit("bench.sh: no \"cases\" in the JSON")

def num_or_null(v):
    return v is None or (isinstance(v, numbers.Real) and not isinstance(v, bool))

missed = []
for c in cases:
    ok = (isinstance(c.get("name"), str) and isinstance(c.get("unit"), str)
          and isinstance(c.get("value"), numbers.Real)
          and all(num_or_null(c.get(k, 0)) for k in ("baseline", "ratio", "target"))
          and all(k in c for k in ("baseline", "ratio", "target", "target_kind"))
          and c.get("target_kind") in (None, "max_ratio", "max_value"))
    if not ok:
        sys.exit("bench.sh: malformed case %r" % (c,))
    if c["target"] is not None and c.get("met") is False:
        missed.append(c["name"])
targets = sum(1 for c in cases if c["target"] is not None)
print("bench.sh: %d figures, %d with a target, missed: %s"
      % (len(cases), targets, ", ".join(missed) if missed else "none"))
PY
elif command -v jq >/dev/null 2>&1; then
  jq -e '(.cases | type == "array" and length > 0) and
         all(.cases[]; (.name | type == "string") and (.unit | type == "string") and
             (.value | type == "number") and has("baseline") and has("ratio") and
             has("target") and (.target_kind == null or .target_kind == "max_ratio" or
                                .target_kind == "max_value"))' "$json" >/dev/null ||
    { echo "bench.sh: the JSON is malformed" >&2; exit 1; }
  echo "bench.sh: $(jq '.cases | length' "$json") figures, missed targets:" \
    "$(jq -r '[.cases[] | select(.met == false) | .name] | join(", ")' "$json")"
else
  # No JSON reader on this machine: check the outline only.
  head -c 24 "$json" | grep -q '"cases"' || grep -q '"cases": \[' "$json" ||
    { echo "bench.sh: the JSON has no cases" >&2; exit 1; }
  tail -c 3 "$json" | grep -q '}' || { echo "bench.sh: the JSON is cut short" >&2; exit 1; }
  echo "bench.sh: neither python3 nor jq found; checked the JSON's outline only" >&2
fi
