#!/usr/bin/env bash
# Makes the self-signed test certificate for 127.0.0.1 that the HTTPS tests trust. Run once;
# the files are committed, so tests never generate them.
set -euo pipefail
cd "$(dirname "$0")"
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout test-key.pem -out test-cert.pem
