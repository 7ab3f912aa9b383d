#!/usr/bin/env bash
# Test certificate authority for the HTTPS test servers (tests/support/README.md).
# Machine-wide, shared by every checkout: one CA in the system trust store (libcurl, OpenSSL) and
# a server certificate for 127.0.0.1 / localhost signed by it, plus a self-signed certificate that
# nothing trusts. Regenerated only when missing or close to expiry.
set -euo pipefail

dir=${TAVRIX_E2E_PKI:-/var/lib/tavrix-e2e/pki}
anchor=/usr/local/share/ca-certificates/tavrix-e2e-ca.crt
mkdir -p "$dir"
chmod 755 "$dir"
cd "$dir"
exec 9>"$dir/.lock"
flock 9

month=$((30 * 86400))
valid() { [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend "$month" >/dev/null 2>&1; }

ext=$(mktemp)
trap 'rm -f "$ext"' EXIT

if ! valid ca.crt || [ ! -s ca.key ]; then
  echo "prepare: generating the test CA in $dir"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -keyout ca.key.new -out ca.crt.new -subj "/CN=Tavrix end-to-end test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
  mv ca.key.new ca.key
  mv ca.crt.new ca.crt
  rm -f server.crt
fi

if ! valid server.crt || [ ! -s server.key ] || ! openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1; then
  echo "prepare: issuing the test server certificate for 127.0.0.1 and localhost"
  cat >"$ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EXT
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key.new -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 397 -sha256 \
    -extfile "$ext" -out server.crt.new 2>/dev/null
  rm -f server.csr
  mv server.key.new server.key
  mv server.crt.new server.crt
fi

if ! valid untrusted.crt || [ ! -s untrusted.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 397 -keyout untrusted.key -out untrusted.crt \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
fi
chmod 644 ca.crt server.crt untrusted.crt server.key untrusted.key
chmod 600 ca.key

if ! cmp -s ca.crt "$anchor"; then
  echo "prepare: adding the test CA to the system trust store"
  install -m 644 ca.crt "$anchor"
  update-ca-certificates >/dev/null
fi
openssl verify -CApath /etc/ssl/certs server.crt >/dev/null
