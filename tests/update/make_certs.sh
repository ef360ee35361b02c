#!/bin/sh
# Makes the test CAs and the HTTPS server certificates of the update tests in the given directory.
# They are made when the build is configured, so that they start at the building machine's time.
# trusted-ca signs server.pem; untrusted-ca signs untrusted-server.pem for the same names.
set -eu
mkdir -p "$1"
cd "$1"
days=36500
ext=$(mktemp)
trap 'rm -f "$ext" ./*.csr ./*.srl' EXIT
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$ext"
for ca in trusted-ca untrusted-ca; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days $days \
    -subj "/CN=Rolvane test $ca" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout $ca.key -out $ca.pem
done
make_server() { # name ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$1.key" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days $days \
    -extfile "$ext" -out "$1.pem"
}
make_server server trusted-ca
make_server untrusted-server untrusted-ca
rm -f trusted-ca.key untrusted-ca.key
