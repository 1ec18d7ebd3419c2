#!/bin/sh
# p11_ec_encryption_key.sh DIR write|delete: puts on (or takes off) rsatoken of
# the SoftHSM2 tokens that make_p11_tokens.sh made in DIR an EC P-256 public
# key 02 with an encryption certificate (keyAgreement) of its own: a token
# whose encryption key is EC.
set -eu
dir=$1
export SOFTHSM2_CONF="$dir/softhsm2.conf"
cd "$dir"
tool() {
  pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label rsatoken --login --pin 123456 --id 02 "$@" \
    >/dev/null 2>&1
}
case $2 in
  write)
    openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ec-agree.pem -subj /CN=Agreement \
      -days 30 -addext keyUsage=keyAgreement -outform DER -out ec-agree.der 2>/dev/null
    openssl pkey -in ec-agree.pem -pubout -outform DER -out ec-agree.pub
    tool --write-object ec-agree.pub --type pubkey
    tool --write-object ec-agree.der --type cert
    ;;
  delete)
    tool --delete-object --type cert || true
    tool --delete-object --type pubkey || true
    ;;
esac
