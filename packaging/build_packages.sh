#!/usr/bin/env bash
# packaging/build_packages.sh OUT: builds the two packages the package tests
# check, once per test run: the development signer's into OUT/development,
# and a deployment's into OUT/deployment, for a signer made here with the
# development package's vasquill-sign (its keys in OUT/signer).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m -- "${1:?usage: build_packages.sh OUT}")
rm -rf "$out"
mkdir -p "$out"

started=$(date +%s)
development_deb=$("$repo/scripts/package" --development "$out/development" | tail -n 1)
echo "development package built in $(($(date +%s) - started)) s: $development_deb"

tools="$out/development-tools"
dpkg-deb -x "$development_deb" "$tools"
sign="$tools/usr/bin/vasquill-sign"
signer="$out/signer"
mkdir -p "$signer"
"$sign" genkey "$signer/hexkey.pem" >/dev/null
"$sign" genkey "$signer/cert.pem" >/dev/null
"$sign" certificate --key "$signer/cert.pem" --subject /O=Bank/CN=Signer "$signer/cert.crt" >/dev/null
rm -rf "$tools"

started=$(date +%s)
deployment_deb=$("$repo/scripts/package" --signer "$signer" "$out/deployment" | tail -n 1)
echo "deployment package built in $(($(date +%s) - started)) s: $deployment_deb"
