/* Reading DER elements for the decoder: one element at a time from a span,
 * every length checked against what encloses it. Definite lengths only. */
#ifndef CMSVRY_DER_READER_H
#define CMSVRY_DER_READER_H

#include <stdint.h>

#include "cmsvry_companion.h"

enum { DER_INTEGER = 2, DER_BIT_STRING = 3, DER_OCTET_STRING = 4, DER_OID = 6, DER_SEQUENCE = 16, DER_SET = 17 };
enum { DER_UNIVERSAL = 0, DER_CONTEXT = 2 };

typedef struct {
    const uint8_t *p;
    uint32_t len;
} DerSpan;

typedef struct {
    CmsvryTag tag;
    const uint8_t *start;   /* tag byte */
    uint32_t total;         /* tag, length and content */
    const uint8_t *content; /* content bytes */
    uint32_t len;
} DerTlv;

/* 0 and the next element (the span advances past it), or -1. */
int DerRead(DerSpan *span, DerTlv *tlv);
/* Like DerRead, but the element must carry the given tag. */
int DerExpect(DerSpan *span, uint32_t tagClass, uint32_t tagForm, uint32_t tagNum, DerTlv *tlv);
/* 1 when the next element carries the given tag (nothing is consumed). */
int DerPeek(const DerSpan *span, uint32_t tagClass, uint32_t tagForm, uint32_t tagNum);
DerSpan DerInner(const DerTlv *tlv);
/* The element's content as an encoded value, with its tag. */
CmsvryAsnOcts DerContent(const DerTlv *tlv);
/* The whole element (tag and length included) as an encoded value. */
CmsvryAsnOcts DerWhole(const DerTlv *tlv);
/* 1 when an object identifier element's content equals the bytes. */
int DerOidIs(const CmsvryAsnOcts *oid, const uint8_t *bytes, uint32_t len);
/* A non-negative INTEGER that fits 32 bits. */
int DerUint32(const DerTlv *tlv, uint32_t *out);
/* A bit string's bytes after the unused-bits octet, which must be 0. */
int DerBitString(const DerTlv *tlv, CmsvryAsnOcts *out);

/* Parts shared by the certificate, CRL and SignedData readers. */
int DerReadAlgo(DerSpan *span, CmsvrySignAlgo *algo);
int DerReadName(DerSpan *span, CmsvryX509Name *name);
/* UTCTime or GeneralizedTime. */
int DerReadTime(DerSpan *span, CmsvryAsnOcts *time);

int DerDecodeCert(DerSpan *span, CmsvryX509Cert *cert);
int DerDecodeCrl(DerSpan *span, CmsvryX509Crl *crl);
int DerDecodeSigned(DerSpan *span, CmsvryPkcs7Content *content);

#define DER_OID_BYTES(name) name, (uint32_t)sizeof(name)

#endif
