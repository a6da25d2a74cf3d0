#!/bin/sh
# Stands in for traceroute: prints a captured run (captured toward 10.91.4.2) as if it had been
# traced toward the address given last. PELM_FIXTURE_CAPTURE is the path of the capture file,
# PELM_FIXTURE_LOG (if set) receives one line per run with the arguments, PELM_FIXTURE_DELAY
# (seconds) holds the output back like a slow path.
for target; do :; done
[ -n "$PELM_FIXTURE_LOG" ] && echo "$*" >> "$PELM_FIXTURE_LOG"
[ -n "$PELM_FIXTURE_DELAY" ] && sleep "$PELM_FIXTURE_DELAY"
sed "s/10\.91\.4\.2/$target/g" "${PELM_FIXTURE_CAPTURE:-$(dirname "$0")/traceroute-reached.txt}"
