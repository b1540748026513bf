#!/usr/bin/env bash
# Makes the CMS library's test material with the openssl command in DIR:
# an RSA-2048 root, leaves with chosen keys and extended key usages, a CRL
# with a chosen number revoking one leaf, and SignedData in several forms.
# Everything is valid for 30 days from now, so nothing expires. DIR appears
# whole or not at all.
# What the command cannot make comes from the cmsvry_fixture program.
#   make_cmsvry_material.sh DIR FIXTURE_PROGRAM
set -euo pipefail
final=$1
fixture=$2
dir=$final.part.$$
trap 'rm -rf "$dir"' ERR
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
    pss) openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null ;;
    pss-params) openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 \
      -pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out "$1.key" 2>/dev/null ;;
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
leaf cs_ts ec:P-256 codeSigning,timeStamping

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

# Self-signed certificates for every key and signature algorithm.
selfsigned() {  # NAME KEYSPEC DIGEST [REQ OPTIONS...]
  local name=$1 spec=$2 digest=$3
  shift 3
  key "$name" "$spec"
  openssl req -x509 -new -key "$name.key" -subj "/CN=$name" -days 30 "-$digest" "$@" -out "$name.pem" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}
selfsigned ss_rsa2048 rsa:2048 sha256
selfsigned ss_rsa3072 rsa:3072 sha384
selfsigned ss_rsa4096 rsa:4096 sha512
selfsigned ss_rsa4104 rsa:4104 sha256
selfsigned ss_pss rsa:2048 sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -sigopt rsa_mgf1_md:sha256
selfsigned ss_psskey pss sha256
selfsigned ss_psskey_params pss-params sha256
selfsigned ss_p256 ec:P-256 sha256
selfsigned ss_p384 ec:P-384 sha384
selfsigned ss_p521 ec:P-521 sha512
selfsigned ss_bp256 ec:brainpoolP256r1 sha256
selfsigned ss_bp384 ec:brainpoolP384r1 sha384
selfsigned ss_bp512 ec:brainpoolP512r1 sha512
selfsigned ss_codesign ec:P-256 sha256 -addext extendedKeyUsage=codeSigning
openssl genpkey -algorithm SM2 -out sm2.key 2>/dev/null
# Subject and issuer equal, but the root's key signed it.
openssl req -new -key signer_ec.key -subj "$root_subject" -out fake_root.csr 2>/dev/null
openssl x509 -req -in fake_root.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out fake_root.pem 2>/dev/null
openssl x509 -in fake_root.pem -outform DER -out fake_root.der

# Time-stamping authorities: one under the root, one under an untrusted root.
leaf tsa ec:P-256 critical,timeStamping
leaf rsa1024 rsa:1024 codeSigning
openssl req -x509 -newkey rsa:2048 -nodes -keyout root2.key -out root2.pem -days 30 -subj '/CN=Untrusted Root' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
key tsa2 ec:P-256
openssl req -new -key tsa2.key -subj /CN=tsa2 -out tsa2.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=critical,timeStamping\n' > tsa2.ext
openssl x509 -req -in tsa2.csr -CA root2.pem -CAkey root2.key -CAcreateserial -days 30 -extfile tsa2.ext \
  -out tsa2.pem 2>/dev/null

# Timestamped SignedData: detached over 1 MiB unless stated.
head -c 1048576 /dev/urandom > content1m.bin
stamp() {  # OUT IN [TSA MODE]
  "$fixture" timestamp "$2" "$1" "${3:-tsa}.pem" "${3:-tsa}.key" ${4:-}
}
cmssign() {  # OUT IN SIGNER [EXTRA...]
  local out=$1 in=$2 signer=$3
  shift 3
  openssl cms -sign -binary -in "$in" -signer "$signer.pem" -inkey "$signer.key" -outform DER -out "$out" "$@"
}
cmssign plain.der content1m.bin signer_rsa
stamp ts_sig.der plain.der
stamp ts_other.der plain.der tsa other
stamp ts_type.der plain.der tsa type
stamp ts_badtsa.der plain.der tsa2
openssl cms -cmsout -in ts_sig.der -inform DER -outform PEM -out ts_sig.pem
cmssign plain.der content1m.bin signer_rsa -noattr
stamp ts_noattr.der plain.der
cmssign plain.der content1m.bin signer_rsa -nocerts
stamp ts_nocerts.der plain.der
cmssign plain.der content1m.bin eku_none
stamp ts_noeku.der plain.der
cmssign plain.der content1m.bin ss_codesign
stamp ts_selfsigned.der plain.der
cmssign plain.der content1m.bin rsa1024
stamp ts_rsa1024.der plain.der
cmssign plain.der content1m.bin signer_ec
stamp ts_p256.der plain.der
cmssign plain.der content1m.bin cs_ts
stamp ts_twousages.der plain.der
openssl cms -sign -binary -in content1m.bin -signer signer_rsa.pem -inkey signer_rsa.key -signer rsa1024.pem \
  -inkey rsa1024.key -outform DER -out plain.der
stamp ts_two.der plain.der
"$fixture" twosigners content1m.bin plain.der signer_rsa.pem signer_rsa.key signer_ec.pem signer_ec.key
stamp ts_twosame.der plain.der
"$fixture" twosigners content1m.bin plain.der signer_rsa.pem signer_rsa.key signer_ec.pem signer_ec.key baddigest
stamp ts_baddigest.der plain.der

# Vouchers: attached JSON signed by the 1.3.6.1.4.1.48521.201.1.3.2 purpose.
printf '{"voucher":{"serial":"R-2026","created":"2026-12-14"}}' > voucher.json
json_type=1.2.840.113549.1.9.16.1.40
cmssign plain.der voucher.json eku_p32 -nodetach -econtent_type $json_type
stamp v_ok.der plain.der
openssl cms -cmsout -in v_ok.der -inform DER -outform PEM -out v_ok.pem
cmssign plain.der voucher.json eku_p32 -nodetach
stamp v_data.der plain.der
cmssign plain.der voucher.json eku_p32 -econtent_type $json_type
stamp v_detached.der plain.der
cmssign plain.der voucher.json signer_rsa -nodetach -econtent_type $json_type
stamp v_codesign.der plain.der

# The benchmark's signatures: detached, timestamped, over 64 KiB.
head -c 65536 /dev/urandom > content64k.bin
cmssign plain.der content64k.bin signer_rsa
stamp bench_rsa.der plain.der
cmssign plain.der content64k.bin signer_ec
stamp bench_ec.der plain.der
rm -f plain.der

# CRL bundles: two CAs, A and B, under the root, with older and newer CRLs;
# A's newer CRL revokes leafA1, and a root CRL revokes CA B's certificate.
cacnf() {  # NAME
  {
    echo "[ca]"
    echo "default_ca = ca_default"
    echo "[ca_default]"
    echo "database = $1.index"
    echo "new_certs_dir = newcerts"
    echo "serial = $1.srl"
    echo "crlnumber = $1.crlnumber"
    echo "default_md = sha256"
    echo "default_crl_days = 7"
    echo "policy = policy_any"
    echo "[policy_any]"
    echo "commonName = supplied"
  } > "$1.cnf"
  : > "$1.index"
}
crl() {  # CA OUT NUMBER LASTUPDATE
  echo "$3" > "$1.crlnumber"
  openssl ca -batch -config "$1.cnf" -keyfile "$1.key" -cert "$1.pem" -gencrl -crl_lastupdate "$4" -out "$2.pem" \
    2>/dev/null
  openssl crl -in "$2.pem" -outform DER -out "$2.der"
}
for ca in caA caB; do
  key $ca rsa:2048
  openssl req -new -key $ca.key -subj "/CN=$ca/O=Ryx" -out $ca.csr 2>/dev/null
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n' > $ca.ext
  openssl x509 -req -in $ca.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile $ca.ext -out $ca.pem \
    2>/dev/null
  openssl x509 -in $ca.pem -outform DER -out $ca.der
  cacnf $ca
done
sub_leaf() {  # NAME CA SUBJECT_CN
  key "$1" ec:P-256
  openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 -out "$1.pem" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
sub_leaf leafA1 caA leafA1
sub_leaf leafA1b caA leafA1
crl caA crlA_old 01 20261201080000Z
crl caA crlA_odd 05 20261120080000Z
crl caB crlB_old 01 20261201080000Z
crl caB crlB_new 02 20261205080000Z
openssl ca -batch -config caA.cnf -keyfile caA.key -cert caA.pem -revoke leafA1.pem 2>/dev/null
crl caA crlA_new 02 20261205080000Z
cp index.txt ca_root.index
{ sed 's/index.txt/ca_root.index/; s/crlnumber = crlnumber/crlnumber = ca_root.crlnumber/' ca_yes.cnf; } > ca_root.cnf
cp ca.key ca_root.key
cp ca.pem ca_root.pem
openssl ca -batch -config ca_root.cnf -keyfile ca.key -cert ca.pem -revoke caB.pem 2>/dev/null
crl ca_root crlR_revB 07 20261205080000Z
cacnf root2
openssl x509 -in root2.pem -outform DER -out root2.der
crl root2 crlX 01 20261201080000Z
"$fixture" nonextupdate caA.pem caA.key crl_nonext.pem
openssl crl -in crl_nonext.pem -outform DER -out crl_nonext.der
cat caA.der caB.der crlA_new.der crlB_old.der > bundle_stream.der

cd /
rm -rf "$final"
mv "$dir" "$final"
