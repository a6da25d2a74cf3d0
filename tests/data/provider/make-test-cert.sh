#!/bin/sh
# Makes the test CA and the server certificate that the TLS tests serve and trust. Run it once by
# hand; its output files are kept in the tree, so no test makes or fetches a certificate.
#   test-ca.pem      the CA that signs the server certificate (its key is thrown away)
#   server-cert.pem  for localhost, 127.0.0.1 to 127.0.0.9 and ::1
#   server-key.pem   its private key (unencrypted: a test fixture, never a real secret)
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 36500 -sha256 \
    -subj "/CN=pelm test CA" -keyout "$work/ca.key" -out test-ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout server-key.pem -out "$work/server.csr"

sans="DNS:localhost,IP:::1"
for i in 1 2 3 4 5 6 7 8 9; do sans="$sans,IP:127.0.0.$i"; done
cat > "$work/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$sans
EXT
openssl x509 -req -in "$work/server.csr" -CA test-ca.pem -CAkey "$work/ca.key" -set_serial 1001 \
    -days 36500 -sha256 -extfile "$work/server.ext" -out server-cert.pem
chmod 644 server-key.pem
