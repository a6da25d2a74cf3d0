#!/bin/bash
# Renders the report page of a made-up probe with headless Chromium into this folder:
# report-desktop-en.png (1280 px), report-390-en.png (390 px), report-desktop-de.png (German).
# Usage: docs/screenshots/report-page.sh [BUILD_DIR]   (default: build)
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

address=127.0.0.61
port=18461
base="http://$address:$port"
"$build/bin/pelm-provider" --listen "$address" --port "$port" --db "$work/provider.sqlite" \
    --no-request-log --time-zone Europe/Berlin 2>"$work/provider.log" &
provider_pid=$!
for _ in $(seq 50); do
    curl -sf "$base/korvoview/v2/health" >/dev/null && break
    sleep 0.1
done

code=7d0c4a52-3f1e-4b8a-9c61-2e5f0a9d1b77
post() { curl -sf -H 'Content-Type: application/json' -d "$2" "$base/korvoview/$1/" >/dev/null; }
stamp() { date -u -d "2030-05-01 08:00 UTC + $1 hours" +%Y-%m-%dT%H:%M:%SZ; }

curl -sf -H 'Content-Type: application/json' "$base/korvoview/syscodehashmap/" -d \
    "{\"system_test_code\":\"$code\",\"system_test_code_hash\":\"4F1A-90C2\",
      \"system_test_code_hash_word_list\":\"dropper hemisphere kickoff paragon\",
      \"os\":\"Debian GNU/Linux 12\",\"client_version\":\"2.7.3\"}" >/dev/null
# Ping runs against two destinations.
for run in 0 1 2 3 4 5; do
    destination=192.0.2.10
    [ "$run" -ge 3 ] && destination=192.0.2.20
    post icmpping "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp $((run * 4)))\",
        \"destination\":\"$destination\",\"transmitted_count\":10,\"received_count\":10,
        \"loss_ratio\":0,\"rtt_min\":$((11 + run)),\"rtt_avg\":$((12 + run)).4,
        \"rtt_max\":$((15 + run)),\"rtt_stddev\":0.6}"
done
post udpping "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"destination\":\"192.0.2.10\",\"port\":9989,\"failure\":\"no_answer\",
    \"transmitted_count\":10,\"received_count\":0,\"loss_ratio\":1,\"rtt_avg\":0}"
post udpstream "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"destination\":\"192.0.2.10\",\"channel_count\":1,\"rtt_avg\":38,\"downstream_jitter\":3.1,
    \"upstream_jitter\":2.4,\"downstream_jitter_rfc3550\":2.2,\"upstream_jitter_rfc3550\":2.4,
    \"send_lateness_p99\":0.1,\"downstream_packet_loss_ratio\":0,\"upstream_packet_loss_ratio\":0}"
post traceroute "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"destination\":\"192.0.2.10\",\"protocol\":\"UDP\",\"nodes_count\":4,\"nodes\":[
    {\"node_address\":\"192.168.1.1\",\"node_hostname\":\"router.home\",\"attained\":true,\"rtt\":1,\"depth\":1},
    {\"node_address\":\"198.51.100.1\",\"node_hostname\":\"198.51.100.1\",\"attained\":true,\"rtt\":9,\"depth\":2},
    {\"node_address\":\"*\",\"node_hostname\":\"*\",\"attained\":true,\"rtt\":0,\"depth\":3},
    {\"node_address\":\"192.0.2.10\",\"node_hostname\":\"192.0.2.10\",\"attained\":true,\"rtt\":19,\"depth\":4}]}"
post dns "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"a_lookup_name\":\"sip.zento.example\",\"a_lookup_status\":\"FAILED\",
    \"a_lookups\":[{\"status\":\"Non existent domain\",\"records\":[]}],
    \"srv_lookup_name\":\"_sip._udp.zento.example\",\"srv_lookup_status\":\"Non existent domain\",
    \"srv_records\":[]}"
post tcp "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"destination\":\"192.0.2.10\",\"port\":5060,\"status\":\"SUCCESS\"}"
post netinfo "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"local_ip\":\"192.168.1.23\",\"local_mac\":\"3c:22:fb:01:02:03\",
    \"gateway_ip\":\"error\",\"gateway_mac\":\"error\"}"
post natbindingtimeout "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"destination\":\"192.0.2.10\",\"nat_binding_timeout\":32}"
post sipalg "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"destination\":\"192.0.2.10\",\"received_invite\":\"\",\"received_200OK\":\"\",
    \"failure\":\"no_answer\",\"tcp_original_invite\":\"INVITE a\",\"tcp_received_invite\":\"INVITE b\",
    \"tcp_invite_altered\":true,\"tcp_original_200OK\":\"OK\",\"tcp_received_200OK\":\"OK\",
    \"tcp_ok_altered\":false}"
post bandwidth "{\"system_test_code\":\"$code\",\"timestamp\":\"$(stamp 20)\",
    \"destination\":\"192.0.2.10\",\"nominal_rate\":100,\"up_upstream_bandwidth_avg\":9.81,
    \"upload_ceiling_reached\":false,\"down_downstream_bandwidth_avg\":99.6,
    \"download_ceiling_reached\":true}"
report=$(curl -sf -X POST "$base/korvoview/prequal/v1/probes/$code/prequals" \
    | sed -n 's/.*"id" *: *"\([^"]*\)".*/\1/p')

# Headless Chromium shoots the window, not the page: each height fits its page.
shoot() { # LANG WIDTH HEIGHT FILE
    local profile="$work/chromium-$4"
    chromium --headless --disable-gpu --no-sandbox --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" --hide-scrollbars --window-size="$2,$3" \
        --screenshot="$here/$4" \
        "$base/$1/network-test/prequal-tool/network-results/?locale=$1&code=$code&report=$report" \
        2>/dev/null
}
shoot en 1280 2950 report-desktop-en.png
shoot en 390 5400 report-390-en.png
shoot de 1280 3100 report-desktop-de.png
