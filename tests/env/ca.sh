#!/usr/bin/env bash
# Makes a throw-away certificate authority and one server certificate it signs, for the
# test services on loopback. Usage: ca.sh DIR  ->  DIR/ca.pem, DIR/server.pem, DIR/server.key
# Nothing here is trusted outside the run: the CA key stays in DIR and dies with it.
set -euo pipefail
dir=${1:?usage: ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
command -v openssl >/dev/null || { echo "openssl is not installed (run scripts/deps test)." >&2; exit 1; }
[ -s ca.pem ] && [ -s server.pem ] && [ -s server.key ] && exit 0
umask 077
{
    openssl ecparam -name prime256v1 -genkey -noout -out ca.key
    openssl req -x509 -new -key ca.key -sha256 -days 30 -subj "/CN=drelt test CA $(date +%s)" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out ca.pem
    openssl ecparam -name prime256v1 -genkey -noout -out server.key
    openssl req -new -key server.key -subj "/CN=localhost" -out server.csr
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
        -extfile server.ext -out server.pem
} >ca.log 2>&1 || { cat ca.log >&2; echo "making the test CA failed (see $dir/ca.log)." >&2; exit 1; }
rm -f server.csr server.ext ca.srl
chmod 644 ca.pem server.pem
