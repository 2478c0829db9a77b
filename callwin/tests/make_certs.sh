#!/usr/bin/env bash
# Certificates for the certificate tests, made at test time: our authority (with an intermediate), a
# foreign one, and server certificates good, expired, with a common name only, and from the foreign one.
# Usage: make_certs.sh DIR
set -euo pipefail
cd "$1"
exec >make_certs.log 2>&1
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"; }
ca() {  # name subject [issuer]
    key "$1"
    if [ -z "${3:-}" ]; then
        openssl req -x509 -new -key "$1.key" -sha256 -days 30 -subj "/CN=$2" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
    else
        openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
        printf '%s\n' "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign" > "$1.ext"
        openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -sha256 -days 30 \
            -extfile "$1.ext" -out "$1.pem"
    fi
}
server() {  # name issuer days extensions...
    local name=$1 issuer=$2 dates=$3
    shift 3
    key "$name"
    openssl req -new -key "$name.key" -subj "/CN=localhost" -out "$name.csr"
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "$@" > "$name.ext"
    # -1 days: valid until yesterday.
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -sha256 \
        -days "$dates" -extfile "$name.ext" -out "$name.pem"
    cat "$name.pem" > "$name.chain.pem"
}
ca root "drelt test root"
ca inter "drelt test intermediate" root
ca foreign "someone else"
san="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
server good root 30 "extendedKeyUsage=serverAuth" "$san"
server viainter inter 30 "extendedKeyUsage=serverAuth" "$san"
cat inter.pem >> viainter.chain.pem
server cnonly root 30 "extendedKeyUsage=serverAuth"
server clientonly root 30 "extendedKeyUsage=clientAuth" "$san"
server foreignsigned foreign 30 "extendedKeyUsage=serverAuth" "$san"
server expired root -1 "extendedKeyUsage=serverAuth" "$san"
# The authority file as drelt writes it, here with a private key before the certificate.
cat root.key root.pem > ca.pem
cp root.key keyonly.pem
