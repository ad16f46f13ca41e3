#!/usr/bin/env bash
# The fleet benchmark keeps working: five taxis through short outages of every service, every
# record delivered once, and afterwards no process left that ran in the fleet's folder.
#   bench/fleet/smoke.sh BENCH_FLEET DAEMON
set -euo pipefail
bench=$1
daemon=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Bounded here as well: on SIGTERM the benchmark stops its fleet and says so.
TMPDIR=$tmp timeout 150 "$bench" --daemon "$daemon" --taxis 5 --scenario outage --warmup 2 --steady 4 \
  --outage 4 --stagger 1 --drain-max 60 --after 1 --out "$tmp/out"
for f in "$tmp"/out/fleet-outage.{txt,tsv}; do
  [ -s "$f" ] || { echo "smoke: $f was not written" >&2; exit 1; }
done
# Every daemon, and whatever it started, named the run's folder on its command line.
left=()
for cmdline in /proc/[0-9]*/cmdline; do
  if [ -r "$cmdline" ] && tr '\0' ' ' <"$cmdline" 2>/dev/null | grep -qF "$tmp/appmeterd-fleet-"; then
    left+=("${cmdline//[^0-9]/}")
  fi
done
if [ ${#left[@]} -gt 0 ]; then
  echo "smoke: processes of the fleet are left: ${left[*]}" >&2
  exit 1
fi
echo "smoke: the fleet ran, and no process of it is left"
