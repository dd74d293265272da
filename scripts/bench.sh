#!/usr/bin/env bash
# Builds the release preset and runs the benchmark suite, then prints one table.
# Tunnel figures need root (the gateway runs in a network namespace); without
# root those rows say "needs root".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target mervo-pad mervo-directory \
  crypto_bench wireguard_bench directory_bench messaging_bench vpn_bench tunnel_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Every Google Benchmark program under build/release/bench writes JSON; the
# table shows each benchmark's name, time per iteration and its counters.
for exe in $(find build/release/bench -type f -executable -name '*_bench' | sort); do
  name=$(basename "$exe")
  echo "running $name" >&2
  if [[ $name == tunnel_bench ]]; then
    # Not a Google Benchmark program: it prints its own lines (and "needs root" without root).
    "$exe" >"$out/$name.txt" 2>"$out/$name.err" || echo "$name failed" >&2
  else
    "$exe" --benchmark_format=json --benchmark_min_time=0.2 >"$out/$name.json" 2>"$out/$name.err" || echo "$name failed" >&2
  fi
done

# Start-up time and idle memory of a pad without a configuration.
pad_home=$(mktemp -d)
port=18765
mkdir -p "$pad_home/mervo-pad"
printf '[mynode]\r\nWebClientHostAndPort = 127.0.0.1:%s\r\n' "$port" >"$pad_home/mervo-pad/mervo-pad.conf.default"
start=$(date +%s%N)
XDG_CONFIG_HOME=$pad_home build/release/pad/mervo-pad -noui -no-vpn >/dev/null 2>&1 &
pad_pid=$!
for _ in $(seq 500); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.01; done
ready=$(date +%s%N)
sleep 1
rss=$(awk '/VmRSS/ {print $2}' /proc/$pad_pid/status)
kill $pad_pid; wait $pad_pid 2>/dev/null || true
rm -rf "$pad_home"
printf 'start-up until the page is served: %.1f ms\nidle pad memory (VmRSS): %s KiB\n' \
  "$(awk -v a="$start" -v b="$ready" 'BEGIN { print (b - a) / 1e6 }')" "$rss" >"$out/pad_startup.txt"

python3 - "$out" <<'PY'
import json, os, sys
rows = []
for f in sorted(os.listdir(sys.argv[1])):
    if f.endswith(".txt"):
        for line in open(os.path.join(sys.argv[1], f)):
            line = line.strip()
            if line and line != "sink ready":
                rows.append((f[:-4], line, "", ""))
        continue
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
