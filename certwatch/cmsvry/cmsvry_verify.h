/* Steps of signature verification shared by the CMS and voucher checks. */
#ifndef CMSVRY_VERIFY_H
#define CMSVRY_VERIFY_H

#include "cmsvry.h"

typedef enum { CMSVRY_SIGNER_TIMESTAMP, CMSVRY_SIGNER_VOUCHER } CmsvrySignerUse;

/* Brings a SignedData's certificates (as untrusted) and CRLs into the store. */
uint32_t CmsvryStoreSignedData(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content);
/* 1 when the signer's digest algorithm is in the SignedData's set. */
int CmsvryDigestAlgoInSet(const CmsvryPkcs7Content *content, const CmsvrySignerInfo *signer);
/* Verifies the signer's time-stamp token and records its time in the object. */
uint32_t CmsvryVerifyTimestamp(CmsvryVerifyObject *object, const CmsvrySignerInfo *signer);
/* A signer's time-stamp token, its TSTInfo DER (one octet string) and the
 * decoded TSTInfo; released with CmsvryFreeTimestampToken on every path. */
typedef struct {
    CmsvryPkcs7Content *token;
    CmsvryAsnOcts *tstDer;
    CmsvryTimestampInfo *tst;
} CmsvryTimestampToken;
uint32_t CmsvryDecodeTimestampToken(const CmsvrySignerInfo *signer, CmsvryTimestampToken *out);
void CmsvryFreeTimestampToken(CmsvryTimestampToken *token);
/* The signer check of timestamp and voucher signers over their content. */
uint32_t CmsvryCheckSigner(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                           const CmsvrySignerInfo *signer, const CmsvryAsnOcts *data, CmsvrySignerUse use);

#endif
