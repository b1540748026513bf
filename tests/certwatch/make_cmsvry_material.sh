#!/usr/bin/env bash
# Makes the CMS library's test material with the openssl command in DIR:
# an RSA-2048 root, leaves with chosen keys and extended key usages, a CRL
# with a chosen number revoking one leaf, and SignedData in several forms.
# Everything is valid for 30 days from now, so nothing expires. DIR appears
# whole or not at all.
#   make_cmsvry_material.sh DIR
set -euo pipefail
final=$1
dir=$final.part.$$
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

root_subject='/CN=Cmsvry Root/L=Xian/ST=Shaanxi/O=Ryx/OU=Certs/C=CN/emailAddress=root@example.com'
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "$root_subject" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der

key() {  # NAME SPEC
  case $2 in
    rsa:*) openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:${2#rsa:}" -out "$1.key" 2>/dev/null ;;
    ec:*) openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:${2#ec:}" -pkeyopt ec_param_enc:named_curve \
      -out "$1.key" 2>/dev/null ;;
  esac
}

leaf() {  # NAME KEYSPEC [EXTENDED_KEY_USAGE]
  key "$1" "$2"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  echo "basicConstraints=CA:FALSE" > "$1.ext"
  if [ -n "${3:-}" ]; then echo "extendedKeyUsage=$3" >> "$1.ext"; fi
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}

leaf signer_rsa rsa:2048 codeSigning
leaf signer_ec ec:P-256 codeSigning
leaf rsa3072 rsa:3072 serverAuth
leaf p384 ec:P-384 codeSigning
leaf bp256 ec:brainpoolP256r1 codeSigning
leaf eku_ts ec:P-256 timeStamping
leaf eku_p32 ec:P-256 1.3.6.1.4.1.48521.201.1.3.2
leaf eku_p31 ec:P-256 1.3.6.1.4.1.48521.201.1.3.1
leaf eku_server ec:P-256 serverAuth
leaf eku_none ec:P-256

# A CRL numbered 0x1A2B, revoking eku_none, and one without a number.
mkdir -p newcerts
: > index.txt
echo 1A2B > crlnumber
for numbered in yes no; do
  {
    echo "[ca]"
    echo "default_ca = ca_default"
    echo "[ca_default]"
    echo "database = index.txt"
    echo "new_certs_dir = newcerts"
    echo "serial = ca.srl"
    if [ $numbered = yes ]; then echo "crlnumber = crlnumber"; fi
    echo "default_md = sha256"
    echo "default_crl_days = 7"
    echo "policy = policy_any"
    echo "[policy_any]"
    echo "commonName = supplied"
  } > "ca_$numbered.cnf"
done
openssl ca -batch -config ca_yes.cnf -keyfile ca.key -cert ca.pem -revoke eku_none.pem 2>/dev/null
openssl ca -batch -config ca_yes.cnf -keyfile ca.key -cert ca.pem -gencrl -crl_lastupdate 20261201080000Z \
  -out crl.pem 2>/dev/null
openssl ca -batch -config ca_no.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl_nonum.pem 2>/dev/null
openssl crl -in crl.pem -outform DER -out crl.der

# SignedData over a small content.
head -c 1000 /dev/urandom > content.bin
sign() {  # OUT SIGNER FORMAT [EXTRA...]
  local out=$1 signer=$2 form=$3
  shift 3
  openssl cms -sign -binary -in content.bin -signer "$signer.pem" -inkey "$signer.key" -outform "$form" \
    -out "$out" "$@"
}
sign sig_detached.der signer_rsa DER
sign sig_attached.der signer_rsa DER -nodetach
sign sig_econtent.der signer_rsa DER -nodetach -econtent_type 1.2.840.113549.1.9.16.1.40
sign sig_ec.der signer_ec DER
sign sig.pem signer_rsa PEM
openssl crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out p7_nosigner.der
cd /
rm -rf "$final"
mv "$dir" "$final"
