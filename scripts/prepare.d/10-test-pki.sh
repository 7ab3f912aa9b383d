#!/usr/bin/env bash
# Test certificate authority for the HTTPS test servers (tests/support/README.md).
# Machine-wide, shared by every checkout: one CA in the system trust store (libcurl, OpenSSL) and
# a server certificate for 127.0.0.1 / localhost signed by it, plus a self-signed certificate that
# nothing trusts. The CA's private key exists only while the server certificate is issued: a CA
# that this machine trusts must not be able to sign anything else later. So when the server
# certificate is missing or close to expiry, a new CA is made with it and replaces the old one in
# the trust store.
# TAVRIX_E2E_PKI names another folder; TAVRIX_E2E_PKI_TRUST=no leaves the trust store alone
# (for checks of this script itself).
set -euo pipefail

dir=${TAVRIX_E2E_PKI:-/var/lib/tavrix-e2e/pki}
trust=${TAVRIX_E2E_PKI_TRUST:-yes}
anchor=/usr/local/share/ca-certificates/tavrix-e2e-ca.crt
mkdir -p "$dir"
chmod 755 "$dir"
cd "$dir"
exec 9>"$dir/.lock"
flock 9

month=$((30 * 86400))
valid() { [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend "$month" >/dev/null 2>&1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A key left by an earlier version of this script goes; the certificates it signed stay valid.
rm -f ca.key ca.srl

if ! valid ca.crt || ! valid server.crt || [ ! -s server.key ] ||
   ! openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1; then
  echo "prepare: making a new test CA and the server certificate for 127.0.0.1 and localhost in $dir"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -keyout "$work/ca.key" -out "$work/ca.crt" -subj "/CN=Tavrix end-to-end test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
  cat >"$work/ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EXT
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$work/server.key" -out "$work/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
    -CAcreateserial -days 397 -sha256 -extfile "$work/ext" -out "$work/server.crt" 2>/dev/null
  openssl verify -CAfile "$work/ca.crt" "$work/server.crt" >/dev/null
  chmod 644 "$work/ca.crt" "$work/server.crt" "$work/server.key"
  # A run cut off between these moves leaves a pair that does not verify: the next run starts over.
  mv "$work/server.key" server.key
  mv "$work/server.crt" server.crt
  mv "$work/ca.crt" ca.crt
  rm -f "$work/ca.key"
fi

if ! valid untrusted.crt || [ ! -s untrusted.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 397 -keyout "$work/untrusted.key" \
    -out "$work/untrusted.crt" -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
  mv "$work/untrusted.key" untrusted.key
  mv "$work/untrusted.crt" untrusted.crt
fi
chmod 644 ca.crt server.crt untrusted.crt server.key untrusted.key

if [ "$trust" = no ]; then
  openssl verify -CAfile ca.crt server.crt >/dev/null
  exit 0
fi
if ! cmp -s ca.crt "$anchor"; then
  echo "prepare: adding the test CA to the system trust store ($anchor)"
  install -m 644 ca.crt "$anchor"
  update-ca-certificates >/dev/null
fi
openssl verify -CApath /etc/ssl/certs server.crt >/dev/null
