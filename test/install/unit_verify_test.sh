#!/usr/bin/env bash
# unit_verify_test.sh SOURCE_DIR BINARY
# packaging/orvex-api.service passes `systemd-analyze verify` without a single complaint
# (verify exits 0 on unknown keys and bad values, so any output fails), and its hardening
# keeps the offline exposure score at "OK" or better. ExecStart is pointed at the built
# binary, because verify insists that the program exists.
set -euo pipefail
src=$1
bin=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (package systemd)"
  exit 77
fi
scratch=$(mktemp -d /tmp/orvex-unit-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
unit=$scratch/orvex-api.service
sed "s|^ExecStart=/usr/bin/orvex-api |ExecStart=$bin |" "$src/packaging/orvex-api.service" >"$unit"
grep -q "^ExecStart=$bin -env prod\$" "$unit" || { echo "FAIL: ExecStart is not /usr/bin/orvex-api -env prod"; exit 1; }

if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify:"
  echo "$out"
  exit 1
fi
# 100 is fully exposed; "OK" ends at 2.0 (20 on this scale).
if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$scratch/security" 2>&1; then
  echo "FAIL: exposure above 2.0:"
  tail -3 "$scratch/security"
  exit 1
fi
for key in Type=exec User=orvex WorkingDirectory=/etc/orvex-api EnvironmentFile=-/etc/orvex-api/env \
           KillSignal=SIGTERM Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
           PrivateTmp=yes CapabilityBoundingSet= "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
           SystemCallFilter=@system-service; do
  grep -qx "$key" "$unit" || { echo "FAIL: the unit lacks $key"; exit 1; }
done
# The stop time-out must outlast the delay and the drain of the shipped prod.yaml (10 s of drain
# when it has no key).
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
drain=$(sed -n 's/^  shutdownTimeout: *\([0-9]*\).*/\1/p' "$src/config/prod.yaml")
delay=$(sed -n 's/^  drainDelay: *\([0-9]*\).*/\1/p' "$src/config/prod.yaml")
shutdown=$((${delay:-0} + ${drain:-10}))
[ -n "$stop" ] && [ "$stop" -gt "$shutdown" ] || { echo "FAIL: TimeoutStopSec=$stop is not above the delay and the drain ($shutdown s)"; exit 1; }
echo "unit: systemd-analyze verify clean, $(grep -o 'exposure level for [^:]*: [0-9.]* [A-Z]*' "$scratch/security")"
