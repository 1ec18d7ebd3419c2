#!/bin/sh
# make_p11_tokens.sh DIR: SoftHSM2 tokens for the PKCS#11 driver's tests, kept in
# DIR/tokens with DIR/softhsm2.conf (point SOFTHSM2_CONF at it).  User PIN
# 123456.  Each certificate is also left as DIR/<name>.der.
#   ectoken:  EC P-256 key 01 with a signing certificate (digitalSignature),
#             RSA key 02 with an encryption certificate (keyEncipherment),
#             and certificate 00 with no key on the token;
#   rsatoken: RSA-2048 key 01 with a certificate without key usage;
#   enroltoken: no objects, for the enrolment functions to fill.
set -eu
dir=$1
module=/usr/lib/softhsm/libsofthsm2.so
mkdir -p "$dir/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir" >"$dir/softhsm2.conf"
export SOFTHSM2_CONF="$dir/softhsm2.conf"
cd "$dir"

# key TOKEN ID NAME SUBJECT OPTION...: a key pair (openssl req's -newkey
# options) and its certificate on the token; NAME.der is the certificate.
key() {
  token=$1 id=$2 name=$3 subject=$4
  shift 4
  openssl req -x509 -nodes -keyout "$name.pem" -subj "$subject" -days 30 "$@" \
    -out "$name.crt" 2>/dev/null
  openssl pkey -in "$name.pem" -pubout -outform DER -out "$name.pub"
  openssl x509 -in "$name.crt" -outform DER -out "$name.der"
  write "$token" "$id" "$name.pem" privkey
  write "$token" "$id" "$name.pub" pubkey
  write "$token" "$id" "$name.der" cert
}
write() {
  pkcs11-tool --module "$module" --token-label "$1" --login --pin 123456 --id "$2" --label "$2" \
    --write-object "$3" --type "$4" >/dev/null 2>&1
}

for token in ectoken rsatoken enroltoken; do
  softhsm2-util --init-token --free --label "$token" --so-pin 87654321 --pin 123456 >/dev/null
done
p256="-newkey ec -pkeyopt ec_paramgen_curve:P-256"
key ectoken 01 ec-sign "/CN=Alice/O=Example Bank" $p256 -addext keyUsage=digitalSignature
key ectoken 02 ec-encrypt "/CN=Alice encryption" -newkey rsa:2048 -addext keyUsage=keyEncipherment
openssl req -x509 $p256 -nodes -keyout orphan.pem -subj /CN=Orphan -days 30 \
  -outform DER -out orphan.der 2>/dev/null
write ectoken 00 orphan.der cert
key rsatoken 01 rsa-sign /CN=Bob -newkey rsa:2048 -addext basicConstraints=CA:FALSE
