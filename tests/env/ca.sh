#!/usr/bin/env bash
# Makes two throw-away certificate authorities, each with one server certificate it signs, for the
# test services on loopback. Usage: ca.sh DIR  ->  DIR/ca.pem, DIR/server.pem, DIR/server.key (the
# authority the tests trust) and DIR/other-ca.pem, DIR/other-server.pem, DIR/other-server.key (a second
# one that nothing trusts). Nothing here is trusted outside the run: the CA keys stay in DIR and die with it.
set -euo pipefail
dir=${1:?usage: ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
command -v openssl >/dev/null || { echo "openssl is not installed (run scripts/deps test)." >&2; exit 1; }
done=1
for f in ca.pem server.pem server.key other-ca.pem other-server.pem other-server.key; do [ -s "$f" ] || done=0; done
[ "$done" = 1 ] && exit 0
umask 077
# make_pair PREFIX NAME: PREFIXca.pem and PREFIXserver.pem/.key for 127.0.0.1 and localhost.
make_pair() {
    local p=$1 name=$2
    openssl ecparam -name prime256v1 -genkey -noout -out "${p}ca.key"
    openssl req -x509 -new -key "${p}ca.key" -sha256 -days 30 -subj "/CN=$name $(date +%s)" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "${p}ca.pem"
    openssl ecparam -name prime256v1 -genkey -noout -out "${p}server.key"
    openssl req -new -key "${p}server.key" -subj "/CN=localhost" -out "${p}server.csr"
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > "${p}server.ext"
    openssl x509 -req -in "${p}server.csr" -CA "${p}ca.pem" -CAkey "${p}ca.key" -CAcreateserial -sha256 \
        -days 30 -extfile "${p}server.ext" -out "${p}server.pem"
    rm -f "${p}server.csr" "${p}server.ext" "${p}ca.srl"
    chmod 644 "${p}ca.pem" "${p}server.pem"
}
{
    make_pair "" "drelt test CA"
    make_pair other- "drelt second test CA"
} >ca.log 2>&1 || { cat ca.log >&2; echo "making the test CA failed (see $dir/ca.log)." >&2; exit 1; }
