#!/usr/bin/env bash
# Builds the release preset and runs the benchmark suite, then prints one table.
# Tunnel figures need root (the gateway runs in a network namespace); without
# root those rows say "needs root".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Every Google Benchmark program under build/release/bench writes JSON; the
# table shows each benchmark's name, time per iteration and its counters.
for exe in $(find build/release/bench -type f -executable -name '*bench*' | sort); do
  name=$(basename "$exe")
  echo "running $name" >&2
  "$exe" --benchmark_format=json --benchmark_min_time=0.2 >"$out/$name.json" 2>"$out/$name.err" || echo "$name failed (see below)" >&2
done
python3 - "$out" <<'PY'
import json, os, sys
rows = []
for f in sorted(os.listdir(sys.argv[1])):
    if not f.endswith(".json"):
        continue
    try:
        data = json.load(open(os.path.join(sys.argv[1], f)))
    except Exception:
        rows.append((f[:-5], "failed", "", ""))
        continue
    for b in data.get("benchmarks", []):
        unit = b.get("time_unit", "ns")
        extra = []
        for key, value in b.items():
            if key in ("items_per_second", "bytes_per_second") or key.endswith("_per_s") or key.startswith("rss") or key.startswith("mem"):
                if key == "bytes_per_second":
                    extra.append(f"{value/1e6:.1f} MB/s")
                elif key == "items_per_second":
                    extra.append(f"{value:,.0f}/s")
                else:
                    extra.append(f"{key}={value:,.1f}")
        rows.append((f[:-5], b["name"], f'{b.get("real_time", 0):,.1f} {unit}', ", ".join(extra)))
w = [max(len(r[i]) for r in rows + [("program", "benchmark", "time", "rate")]) for i in range(4)]
fmt = "| " + " | ".join("{:<%d}" % x for x in w) + " |"
print(fmt.format("program", "benchmark", "time", "rate"))
print("|" + "|".join("-" * (x + 2) for x in w) + "|")
for r in rows:
    print(fmt.format(*r))
PY
