#!/usr/bin/env bash
# The test CA script: only certificates stay of the CA, a second run changes nothing, a key left by
# an earlier version goes, and a server certificate or CA close to expiry brings a new CA whose
# server certificate verifies. Usage: test_pki.sh path/to/10-test-pki.sh
set -uo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok - $name"; else echo "not ok - $name"; failed=1; fi
}
run() { TAVRIX_E2E_PKI=$1 TAVRIX_E2E_PKI_TRUST=no bash "$script" >/dev/null; }
fingerprint() { openssl x509 -in "$1" -noout -fingerprint -sha256; }
keys() { (cd "$1" && ls -- *.key 2>/dev/null | tr '\n' ' '); }
verifies() { openssl verify -CAfile "$1/ca.crt" "$1/$2"; }
lasts_a_month() { openssl x509 -in "$1" -noout -checkend $((30 * 86400)); }
not() { ! "$@"; }

# A CA with its key and a server certificate it signed, as an earlier version of the script left
# them: make_old DIR CA_DAYS SERVER_DAYS
make_old() {
  mkdir -p "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$2" -keyout "$1/ca.key" -out "$1/ca.crt" \
    -subj "/CN=old test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$1/server.key" -out "$1/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$1/ext"
  openssl x509 -req -in "$1/server.csr" -CA "$1/ca.crt" -CAkey "$1/ca.key" -CAcreateserial \
    -days "$3" -sha256 -extfile "$1/ext" -out "$1/server.crt" 2>/dev/null
  rm -f "$1/server.csr" "$1/ext"
}

fresh=$scratch/fresh
run "$fresh"
check "a fresh folder gets the CA, the server pair and the untrusted pair" \
  test -s "$fresh/ca.crt" -a -s "$fresh/server.crt" -a -s "$fresh/untrusted.crt"
check "only the server's and the untrusted certificate's keys stay ($(keys "$fresh"))" \
  test "$(keys "$fresh")" = "server.key untrusted.key "
check "no serial file of the CA stays" test ! -e "$fresh/ca.srl"
check "the server certificate verifies against the CA" verifies "$fresh" server.crt
check "the untrusted certificate does not" not verifies "$fresh" untrusted.crt
before=$(fingerprint "$fresh/ca.crt")
server_before=$(fingerprint "$fresh/server.crt")
run "$fresh"
check "a second run keeps the CA" test "$(fingerprint "$fresh/ca.crt")" = "$before"
check "a second run keeps the server certificate" test "$(fingerprint "$fresh/server.crt")" = "$server_before"

old=$scratch/old
make_old "$old" 3650 397
before=$(fingerprint "$old/ca.crt")
run "$old"
check "a CA key left from before is removed" test ! -e "$old/ca.key"
check "and its valid certificates stay" test "$(fingerprint "$old/ca.crt")" = "$before"

for case in "server 3650 20" "CA 20 397"; do
  set -- $case
  dir=$scratch/expiring-$1
  make_old "$dir" "$2" "$3"
  before=$(fingerprint "$dir/ca.crt")
  run "$dir"
  check "a $1 certificate close to expiry brings a new CA" test "$(fingerprint "$dir/ca.crt")" != "$before"
  check "whose server certificate verifies ($1 case)" verifies "$dir" server.crt
  check "and lasts more than a month ($1 case)" lasts_a_month "$dir/server.crt"
  check "and the new CA lasts more than a month ($1 case)" lasts_a_month "$dir/ca.crt"
  check "with no CA key left ($1 case): $(keys "$dir")" test "$(keys "$dir")" = "server.key untrusted.key "
done
exit $failed
