#!/bin/bash
# Renders the fleet view of a made-up fleet with headless Chromium into this folder:
# fleet-desktop-en.png and fleet-desktop-de.png (1280 px), fleet-390-en.png and
# fleet-390-de.png (390 px).
# Usage: docs/screenshots/fleet-page.sh [BUILD_DIR]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
work=$(mktemp -d)
provider_pid=
cleanup() {
    [ -n "$provider_pid" ] && kill "$provider_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

address=127.0.0.62
port=18462
base="http://$address:$port"
"$build/bin/pelm-provider" --listen "$address" --port "$port" --db "$work/provider.sqlite" \
    --no-request-log --new-probes-per-hour 0 2>"$work/provider.log" &
provider_pid=$!
for _ in $(seq 50); do
    curl -sf "$base/korvoview/v2/health" >/dev/null && break
    sleep 0.1
done

post() { curl -sf -H 'Content-Type: application/json' -d "$2" "$base/korvoview/$1/" >/dev/null; }
# Gateway blocks of a few makers, as Debian's ieee-data names them.
blocks=(98:9b:cb 98:9b:cb 98:9b:cb d0:37:45 d0:37:45 30:fb:b8 f8:08:4f 5c:76:95 02:00:5e)
versions=(2.7.3 2.7.3 2.7.2 2.6.9)
codes=()
for i in $(seq 0 89); do
    code=$(printf '7d0c4a52-3f1e-4b8a-9c61-%012x' "$i")
    codes+=("$code")
    block=${blocks[$((i % ${#blocks[@]}))]}
    version=${versions[$((i % ${#versions[@]}))]}
    env="\"system_test_code\":\"$code\",\"client_version\":\"$version\""
    post netinfo "{$env,\"local_ip\":\"192.168.1.23\",\"gateway_ip\":\"192.168.1.1\",
        \"gateway_mac\":\"$block:$(printf '%02x:%02x:%02x' $((i % 7)) $((i % 13)) "$i")\"}"
    timeout=32
    [ $((i % 4)) -eq 1 ] && timeout=$((14 + i % 17))
    [ $((i % 23)) -eq 5 ] && timeout=8
    post natbindingtimeout "{$env,\"destination\":\"192.0.2.10\",\"nat_binding_timeout\":$timeout}"
    altered=false
    # The routers of one maker rewrite SIP.
    [ "$block" = "d0:37:45" ] && altered=true
    [ $((i % 11)) -eq 3 ] && altered=true
    post sipalg "{$env,\"destination\":\"192.0.2.10\",\"received_invite\":\"INVITE sip:echo\",
        \"received_200OK\":\"SIP/2.0 200 OK\",\"invite_altered\":$altered,\"ok_altered\":false,
        \"tcp_received_invite\":\"INVITE sip:echo\",\"tcp_received_200OK\":\"SIP/2.0 200 OK\",
        \"tcp_invite_altered\":false,\"tcp_ok_altered\":false}"
    loss=0.00$((i % 3))
    [ $((i % 17)) -eq 2 ] && loss=0.04
    post udpstream "{$env,\"destination\":\"192.0.2.10\",\"channel_count\":1,
        \"rtt_avg\":$((24 + i % 40)),\"downstream_jitter\":$((1 + i % 6)).4,
        \"upstream_jitter\":$((1 + i % 4)).1,\"downstream_packet_loss_ratio\":$loss,
        \"upstream_packet_loss_ratio\":0}"
    post loadedlatency "{$env,\"destination\":\"192.0.2.10\",
        \"upload_latency_increase\":$((8 + (i * 37) % 240)),\"download_latency_increase\":$((4 + i % 30))}"
    post tcp "{$env,\"destination\":\"192.0.2.10\",\"port\":5060,\"status\":\"SUCCESS\"}"
    post dns "{$env,\"a_lookup_name\":\"sip.zento.example\",\"a_lookup_status\":\"SUCCESS\"}"
    post bandwidth "{$env,\"destination\":\"192.0.2.10\",\"up_upstream_bandwidth_avg\":9.81,
        \"down_downstream_bandwidth_avg\":48.7,\"results_lost\":$((i % 29 == 0 ? 2 : 0))}"
done
# A few probes went silent: their last contact moves back in the store.
for i in 3 17 41 66; do
    sqlite3 "$work/provider.sqlite" "UPDATE probes SET last_contact_ms = last_contact_ms
        - $(((i + 1) * 60 * 60 * 1000)) WHERE code = '${codes[$i]}'"
done

# Headless Chromium shoots the window, not the page: each height fits its page.
shoot() { # LANG WIDTH HEIGHT FILE
    local profile="$work/chromium-$4"
    chromium --headless --disable-gpu --no-sandbox --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" --hide-scrollbars --window-size="$2,$3" \
        --screenshot="$here/$4" "$base/admin/fleet?by=vendor&since=7d&locale=$1" 2>/dev/null
}
shoot en 1280 2100 fleet-desktop-en.png
shoot de 1280 2100 fleet-desktop-de.png
shoot en 390 5200 fleet-390-en.png
shoot de 390 5200 fleet-390-de.png
