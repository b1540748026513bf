/* The OID table: the standard object identifiers of the library's
 * algorithms, name attributes and content types, as content bytes. */
#include "cmsvry_companion.h"

/* sizeof gives the byte count only when the macro is given the array itself; a pointer would give
   the pointer size. The const is cast away for the pointer field, but the bytes are static const,
   so writing through that pointer is undefined. Every entry gets the same middle triple. */
#define OID(bytes)                                   \
    {                                                \
        sizeof(bytes), {0, 0, 6}, (uint8_t *)(bytes) \
    }

/* The arrays hold content octets only, with no tag or length bytes. kOid43, kOid44 and kOid45
   differ only in their last byte, so any comparison must cover the full length. */
static const uint8_t kOid43[] = {0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x01}; /* 2.16.840.1.101.3.4.2.1 SHA-256 */
static const uint8_t kOid44[] = {0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x02}; /* 2.16.840.1.101.3.4.2.2 SHA-384 */
static const uint8_t kOid45[] = {0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x03};                         /* 2.16.840.1.101.3.4.2.3 SHA-512 */
static const uint8_t kOid46[] = {0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11}; /* 1.2.156.10197.1.401 SM3 */
static const uint8_t kOid53[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                 0x0d, 0x01, 0x01, 0x01}; /* 1.2.840.113549.1.1.1 rsaEncryption */
static const uint8_t kOid62[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                 0x0d, 0x01, 0x01, 0x0a}; /* 1.2.840.113549.1.1.10 RSASSA-PSS */
static const uint8_t kOid63[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                 0x0d, 0x01, 0x01, 0x0b}; /* 1.2.840.113549.1.1.11 sha256WithRSAEncryption */
static const uint8_t kOid64[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                 0x0d, 0x01, 0x01, 0x0c}; /* 1.2.840.113549.1.1.12 sha384WithRSAEncryption */
static const uint8_t kOid65[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                 0x0d, 0x01, 0x01, 0x0d}; /* 1.2.840.113549.1.1.13 sha512WithRSAEncryption */
/* The name attribute arrays are three bytes long and share their first two bytes. They differ only
   in the third byte, across both kOid161 to kOid172's neighbours and kOid900 to kOid907. */
static const uint8_t kOid161[] = {0x55, 0x04, 0x03};      /* 2.5.4.3 commonName */
static const uint8_t kOid162[] = {0x55, 0x04, 0x07};      /* 2.5.4.7 localityName */
static const uint8_t kOid163[] = {0x55, 0x04, 0x08};      /* 2.5.4.8 stateOrProvinceName */
static const uint8_t kOid164[] = {0x55, 0x04, 0x0a};      /* 2.5.4.10 organizationName */
static const uint8_t kOid165[] = {0x55, 0x04, 0x0b};      /* 2.5.4.11 organizationalUnitName */
static const uint8_t kOid168[] = {0x55, 0x04, 0x06};      /* 2.5.4.6 countryName */
static const uint8_t kOid172[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                  0x0d, 0x01, 0x09, 0x01}; /* 1.2.840.113549.1.9.1 emailAddress */
/* The two signedData identifiers sit under different arcs and have separate keys, 263 and 264, so
   each key yields its own bytes. */
static const uint8_t kOid263[] = {0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x06,
                                  0x01, 0x04, 0x02, 0x02}; /* 1.2.156.10197.6.1.4.2.2 signedData of the SM2 suite */
static const uint8_t kOid264[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                  0x0d, 0x01, 0x07, 0x02}; /* 1.2.840.113549.1.7.2 signedData */
static const uint8_t kOid265[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                  0x01, 0x09, 0x10, 0x01, 0x04}; /* 1.2.840.113549.1.9.16.1.4 TSTInfo */
static const uint8_t kOid266[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                  0x01, 0x09, 0x10, 0x01, 0x28}; /* 1.2.840.113549.1.9.16.1.40 JSON voucher */
static const uint8_t kOid400[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}; /* 1.2.840.10045.2.1 ecPublicKey */
/* The brainpool arrays kOid407, kOid420 and kOid421 are nine bytes each and differ only in the
   final byte. */
static const uint8_t kOid407[] = {0x2b, 0x24, 0x03, 0x03, 0x02,
                                  0x08, 0x01, 0x01, 0x07}; /* 1.3.36.3.3.2.8.1.1.7 brainpoolP256r1 */
static const uint8_t kOid408[] = {0x2a, 0x86, 0x48, 0xce,
                                  0x3d, 0x03, 0x01, 0x07}; /* 1.2.840.10045.3.1.7 prime256v1 (P-256) */
static const uint8_t kOid412[] = {0x2a, 0x86, 0x48, 0xce,
                                  0x3d, 0x04, 0x03, 0x02}; /* 1.2.840.10045.4.3.2 ecdsa-with-SHA256 */
static const uint8_t kOid413[] = {0x2a, 0x86, 0x48, 0xce,
                                  0x3d, 0x04, 0x03, 0x03}; /* 1.2.840.10045.4.3.3 ecdsa-with-SHA384 */
static const uint8_t kOid414[] = {0x2a, 0x86, 0x48, 0xce,
                                  0x3d, 0x04, 0x03, 0x04}; /* 1.2.840.10045.4.3.4 ecdsa-with-SHA512 */
static const uint8_t kOid420[] = {0x2b, 0x24, 0x03, 0x03, 0x02,
                                  0x08, 0x01, 0x01, 0x0b}; /* 1.3.36.3.3.2.8.1.1.11 brainpoolP384r1 */
static const uint8_t kOid421[] = {0x2b, 0x24, 0x03, 0x03, 0x02,
                                  0x08, 0x01, 0x01, 0x0d};       /* 1.3.36.3.3.2.8.1.1.13 brainpoolP512r1 */
static const uint8_t kOid422[] = {0x2b, 0x81, 0x04, 0x00, 0x22}; /* 1.3.132.0.34 secp384r1 (P-384) */
static const uint8_t kOid423[] = {0x2b, 0x81, 0x04, 0x00, 0x23}; /* 1.3.132.0.35 secp521r1 (P-521) */
static const uint8_t kOid500[] = {0x2a, 0x81, 0x1c, 0xcf, 0x55,
                                  0x01, 0x82, 0x2d, 0x01}; /* 1.2.156.10197.1.301.1 SM2 public key */
/* kOid503 equals the first eight bytes of kOid500. Only the length, 8 against 9, tells them apart,
   so a prefix match would confuse the two. */
static const uint8_t kOid503[] = {0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82, 0x2d}; /* 1.2.156.10197.1.301 SM2 curve */
static const uint8_t kOid505[] = {0x2a, 0x81, 0x1c, 0xcf,
                                  0x55, 0x01, 0x83, 0x75}; /* 1.2.156.10197.1.501 SM2 with SM3 */
static const uint8_t kOid900[] = {0x55, 0x04, 0x05};       /* 2.5.4.5 serialNumber */
static const uint8_t kOid901[] = {0x55, 0x04, 0x0c};       /* 2.5.4.12 title */
static const uint8_t kOid902[] = {0x55, 0x04, 0x2a};       /* 2.5.4.42 givenName */
static const uint8_t kOid903[] = {0x55, 0x04, 0x04};       /* 2.5.4.4 surname */
static const uint8_t kOid904[] = {0x09, 0x92, 0x26, 0x89, 0x93,
                                  0xf2, 0x2c, 0x64, 0x01, 0x19}; /* 0.9.2342.19200300.100.1.25 domainComponent */
static const uint8_t kOid905[] = {0x55, 0x04, 0x09};             /* 2.5.4.9 street */
static const uint8_t kOid906[] = {0x55, 0x04, 0x11};             /* 2.5.4.17 postalCode */
static const uint8_t kOid907[] = {0x55, 0x04, 0x61};             /* 2.5.4.97 organizationIdentifier */

/* Each row pairs a number with one array. The rows run in ascending key order from 43 to 907, and
   no array is used twice. Adding an identifier takes a new array above and a row here. */
static const CmsvryOidEntry kTable[] = {
    {43, OID(kOid43)},   {44, OID(kOid44)},   {45, OID(kOid45)},   {46, OID(kOid46)},   {53, OID(kOid53)},
    {62, OID(kOid62)},   {63, OID(kOid63)},   {64, OID(kOid64)},   {65, OID(kOid65)},   {161, OID(kOid161)},
    {162, OID(kOid162)}, {163, OID(kOid163)}, {164, OID(kOid164)}, {165, OID(kOid165)}, {168, OID(kOid168)},
    {172, OID(kOid172)}, {263, OID(kOid263)}, {264, OID(kOid264)}, {265, OID(kOid265)}, {266, OID(kOid266)},
    {400, OID(kOid400)}, {407, OID(kOid407)}, {408, OID(kOid408)}, {412, OID(kOid412)}, {413, OID(kOid413)},
    {414, OID(kOid414)}, {420, OID(kOid420)}, {421, OID(kOid421)}, {422, OID(kOid422)}, {423, OID(kOid423)},
    {500, OID(kOid500)}, {503, OID(kOid503)}, {505, OID(kOid505)}, {900, OID(kOid900)}, {901, OID(kOid901)},
    {902, OID(kOid902)}, {903, OID(kOid903)}, {904, OID(kOid904)}, {905, OID(kOid905)}, {906, OID(kOid906)},
    {907, OID(kOid907)},
};

/* The count is derived from sizeof, so it is 41 now and follows any change to the rows. */
uint32_t GetWrxOidCount(void)
{
    return (uint32_t)(sizeof(kTable) / sizeof(kTable[0]));
}

/* Returns the static table itself, which is shared by every caller and never freed. Valid indexes
   are below GetWrxOidCount(). */
const CmsvryOidEntry *GetWrxOIDTable(void)
{
    return kTable;
}
