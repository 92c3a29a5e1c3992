#!/usr/bin/env bash
# Makes throw-away TLS material for tests in DIR (created when missing); keys never leave it.
#   ca.pem                  a certificate authority (its key ca.key signs the certificates below)
#   server.pem, server.key  a server certificate for 127.0.0.1 and localhost, signed by ca.pem
#   wronghost.pem, .key     a server certificate for another host name only, signed by ca.pem
#   other-ca.pem            an unrelated certificate authority: trusting it must fail
# Usage: scripts/certs.sh DIR [DAYS]
set -euo pipefail
dir=${1:?usage: scripts/certs.sh DIR [DAYS]}
days=${2:-2}
mkdir -p "$dir"
cd "$dir"
umask 077

ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days "$days" -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

leaf() {  # name subject subjectAltName
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days "$days" \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "orvex test CA"
ca other-ca "orvex unrelated CA"
leaf server localhost "DNS:localhost,IP:127.0.0.1"
leaf wronghost db.invalid "DNS:db.invalid"
rm -f ca.srl
