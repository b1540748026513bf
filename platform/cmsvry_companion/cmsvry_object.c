/* The verification object: the library's fields, then a store of trusted
 * and untrusted certificates and of CRLs, each entry with its own copy of
 * the DER, the decoded record and OpenSSL's object for path checks. */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <string.h>

#include "cmsvry_object.h"

/* Every object made by CmsvryCreateVerifyObject carries this value, and CmsvryDestroyVerifyObject
   clears it before freeing. Companion compares against it to turn pointers that were not made here
   into a parameter error. */
#define OBJECT_MAGIC 0x43564f42u

/* The cast works because base is the first field of CompanionObject, so the library's pointer and
   the companion's pointer share an address. Each public function goes through this check and fails
   early on NULL. */
static CompanionObject *Companion(const CmsvryVerifyObject *object)
{
    CompanionObject *companion = (CompanionObject *)object;
    return companion != NULL && companion->magic == OBJECT_MAGIC ? companion : NULL;
}

/* Reports only whether the pointer passes the Companion check; it touches no state. */
uint32_t CmsvryCheckVerifyOjbect(const CmsvryVerifyObject *object)
{
    return Companion(object) != NULL ? CMSVRY_OK : CMSVRY_ERR_PARAM;
}

/* calloc leaves both counts at zero and every slot empty, so a new object needs no further setup.
   The caller gets the address of the embedded base, not of the companion. An allocation failure is
   reported as a parameter error. */
uint32_t CmsvryCreateVerifyObject(CmsvryVerifyObject **out)
{
    if (out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* Zeroed memory also leaves the library fields zero; only usageType gets a non-zero default
       below. */
    CompanionObject *companion = (CompanionObject *)calloc(1, sizeof(CompanionObject));
    if (companion == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    companion->magic = OBJECT_MAGIC;
    companion->base.usageType = CMSVRY_USAGE_CODE_SIGNING;
    *out = &companion->base;
    return CMSVRY_OK;
}

/* Frees all three parts and zeroes the slot, so a released slot has NULL pointers and trusted 0.
   The free calls accept NULL, so a half-built entry from a failed add can come here too. */
static void ReleaseCert(StoreCert *entry)
{
    X509_free(entry->x509);
    free(entry->record);
    free(entry->der);
    memset(entry, 0, sizeof(*entry));
}

/* The CRL counterpart of ReleaseCert, with the same zeroing, so a failed add can hand a half-built
   entry here. */
static void ReleaseCrl(StoreCrl *entry)
{
    X509_CRL_free(entry->x509);
    free(entry->record);
    free(entry->der);
    memset(entry, 0, sizeof(*entry));
}

/* CmsvryResetCert with flag 1 drops trusted certificates as well as untrusted ones; flag 0 would
   keep them. The process loop stops at CMSVRY_PROCESS_MAX even if count claims more. */
void CmsvryDestroyVerifyObject(CmsvryVerifyObject *object)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL) {
        return;
    }
    (void)CmsvryResetCert(object, 1);
    (void)CmsvryResetCrl(object);
    for (uint32_t i = 0; i < companion->base.processes.count && i < CMSVRY_PROCESS_MAX; ++i) {
        CmsvryFreeMdInfo(companion->base.processes.items[i]);
    }
    (void)CmsvryListFree(&companion->base.buffers, CmsvryFree);
    /* The magic is cleared before the free, so this memory no longer carries the value Companion
       looks for. */
    companion->magic = 0;
    free(companion);
}

/* The value is stored as given; no range of usage types is checked here. */
uint32_t CmsvrySetUsageType(CmsvryVerifyObject *object, uint32_t usageType)
{
    if (Companion(object) == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    object->usageType = usageType;
    return CMSVRY_OK;
}

/* Both masks are stored as given and replace any earlier policy. */
uint32_t CmsvrySetAlgoPolicy(CmsvryVerifyObject *object, uint8_t allowedSignAlgos, uint32_t allowedKeys)
{
    if (Companion(object) == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    object->allowedSignAlgos = allowedSignAlgos;
    object->allowedKeys = allowedKeys;
    return CMSVRY_OK;
}

/* The length test runs first, so memcmp only runs when both sides have the same length. */
static int SameBytes(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen)
{
    return aLen == bLen && memcmp(a, b, aLen) == 0;
}

/* Adds one certificate from DER; one already stored is kept once (and
 * becomes trusted when added as trusted). */
static uint32_t StoreOneCert(CompanionObject *companion, const uint8_t *der, uint32_t len, int trusted)
{
    /* Duplicates are found by comparing bytes against each stored DER over the length its decoder
       used. The trusted flag is ORed, so adding a certificate as untrusted never demotes a trusted
       one. Untrusted then trusted gives 1, and trusted then untrusted stays 1. */
    for (uint32_t i = 0; i < companion->certCount; ++i) {
        StoreCert *entry = &companion->certs[i];
        if (SameBytes(entry->der, entry->record->encodedLen, der, len)) {
            entry->trusted |= trusted;
            return CMSVRY_OK;
        }
    }
    /* The duplicate scan runs before this cap, so with 64 entries a known certificate is still
       accepted and only a new one fails. */
    if (companion->certCount >= STORE_CERT_MAX) {
        return CMSVRY_ERR_PARAM;
    }
    StoreCert entry = {NULL, NULL, NULL, trusted};
    const uint8_t *cursor = NULL;
    void *record = NULL;
    uint32_t used = 0;
    /* The store keeps its own copy, so the caller's buffer may be freed after this returns. */
    entry.der = (uint8_t *)malloc(len);
    if (entry.der == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    memcpy(entry.der, der, len);
    cursor = entry.der;
    /* d2i_X509 moves the cursor it is given, so a separate cursor keeps entry.der pointing at the
       start of the copy. */
    entry.x509 = d2i_X509(NULL, &cursor, (long)len);
    /* Both decoders must accept the bytes. On failure the OpenSSL error queue is cleared and the
       partial entry is released, so no slot is used. */
    if (entry.x509 == NULL || CmsvryAsnDecode(entry.der, len, CmsvryGetCmsvryX509Cert(), 0, &record, &used) != 0) {
        ERR_clear_error();
        ReleaseCert(&entry);
        return CMSVRY_ERR_CERT_PATH;
    }
    entry.record = (CmsvryX509Cert *)record;
    entry.record->encoded = entry.der;
    /* used is the count of bytes the decoder consumed, which the duplicate check later compares
       against. */
    entry.record->encodedLen = used;
    entry.record->refCount = 1;
    companion->certs[companion->certCount++] = entry;
    return CMSVRY_OK;
}

/* A non-zero flag stores every certificate in the list as trusted. The first failure stops the
   loop, and certificates already added stay in the store. */
uint32_t CmsvryAddCertToStore(CmsvryVerifyObject *object, const CmsvryList *certs, uint32_t flag)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL || certs == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < certs->count && i < CMSVRY_LIST_MAX; ++i) {
        const CmsvryX509Cert *cert = (const CmsvryX509Cert *)certs->items[i];
        uint32_t ret = StoreOneCert(companion, cert->encoded, cert->encodedLen, flag != 0);
        if (ret != CMSVRY_OK) {
            return ret;
        }
    }
    return CMSVRY_OK;
}

/* CRLs already stored, compared byte for byte, are skipped. New entries are appended as they go,
   so a CRL repeated within one list is also stored once. A full store or a decode failure returns
   CMSVRY_ERR_CRL_DECODE. Earlier CRLs from the same call stay stored. */
uint32_t CmsvryAddCrlToStore(CmsvryVerifyObject *object, const CmsvryList *crls)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL || crls == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < crls->count && i < CMSVRY_LIST_MAX; ++i) {
        const CmsvryX509Crl *crl = (const CmsvryX509Crl *)crls->items[i];
        int known = 0;
        for (uint32_t j = 0; j < companion->crlCount && !known; ++j) {
            known =
                SameBytes(companion->crls[j].der, companion->crls[j].record->encodedLen, crl->encoded, crl->encodedLen);
        }
        if (known) {
            continue;
        }
        if (companion->crlCount >= STORE_CRL_MAX) {
            return CMSVRY_ERR_CRL_DECODE;
        }
        StoreCrl entry = {NULL, NULL, NULL};
        void *record = NULL;
        uint32_t used = 0;
        entry.der = (uint8_t *)malloc(crl->encodedLen);
        if (entry.der == NULL) {
            return CMSVRY_ERR_PARAM;
        }
        memcpy(entry.der, crl->encoded, crl->encodedLen);
        const uint8_t *cursor = entry.der;
        entry.x509 = d2i_X509_CRL(NULL, &cursor, (long)crl->encodedLen);
        if (entry.x509 == NULL ||
            CmsvryAsnDecode(entry.der, crl->encodedLen, CmsvryGetCmsvryX509Crl(), 0, &record, &used) != 0) {
            ERR_clear_error();
            ReleaseCrl(&entry);
            return CMSVRY_ERR_CRL_DECODE;
        }
        entry.record = (CmsvryX509Crl *)record;
        entry.record->encoded = entry.der;
        entry.record->encodedLen = used;
        entry.record->refCount = 1;
        companion->crls[companion->crlCount++] = entry;
    }
    return CMSVRY_OK;
}

/* Input starting with "-----BEGIN" is read as PEM; anything else is read as back-to-back DER
   certificates. Every certificate is stored as trusted. added counts certificates accepted,
   including duplicates, so the call fails with a parameter error only when none were accepted. */
uint32_t CmsvrySetTrustedCerts(CmsvryVerifyObject *object, const uint8_t *data, uint32_t len)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL || data == NULL || len == 0) {
        return CMSVRY_ERR_PARAM;
    }
    uint32_t ret = CMSVRY_OK;
    int added = 0;
    if (len > 10 && memcmp(data, "-----BEGIN", 10) == 0) {
        BIO *bio = BIO_new_mem_buf(data, (int)len);
        X509 *x509 = NULL;
        /* The loop ends when PEM reading stops at the end of the data or at a block it cannot
           read; that ends the loop without setting an error. If the BIO cannot be made, the loop
           never runs and added stays 0. */
        while (ret == CMSVRY_OK && bio != NULL && (x509 = PEM_read_bio_X509(bio, NULL, NULL, NULL)) != NULL) {
            unsigned char *der = NULL;
            int derLen = i2d_X509(x509, &der);
            ret = derLen > 0 ? StoreOneCert(companion, der, (uint32_t)derLen, 1) : CMSVRY_ERR_PARAM;
            added += ret == CMSVRY_OK;
            OPENSSL_free(der);
            X509_free(x509);
        }
        BIO_free(bio);
    } else {
        /* Each certificate's length comes from how far d2i_X509 moved the cursor. For example,
           800- and 900-byte certificates give at 0, then 800, then 1700, which equals len, with
           added 2. Bytes that do not decode end the call with a parameter error. */
        for (uint32_t at = 0; at < len && ret == CMSVRY_OK;) {
            const uint8_t *cursor = data + at;
            X509 *x509 = d2i_X509(NULL, &cursor, (long)(len - at));
            if (x509 == NULL) {
                ret = CMSVRY_ERR_PARAM;
                break;
            }
            X509_free(x509);
            uint32_t used = (uint32_t)(cursor - (data + at));
            ret = StoreOneCert(companion, data + at, used, 1);
            added += ret == CMSVRY_OK;
            at += used;
        }
    }
    /* PEM reading usually leaves an error queued when it reaches the end of the data, so the queue
       is cleared before returning. */
    ERR_clear_error();
    return ret == CMSVRY_OK && added == 0 ? CMSVRY_ERR_PARAM : ret;
}

/* Both the serial and the issuer name must compare equal. */
static int SameIssuerSn(const CmsvryX509Cert *cert, const CmsvryX509Name *issuer, const CmsvryAsnOcts *serial)
{
    return CmsvryCompareAsnOcts(&cert->serial, serial) == 0 && CmsvryCompareX509Name(&cert->issuer, issuer) == 0;
}

/* Returns the first match in insertion order. The record is owned by the store and stays valid
   until that slot is reset or the object is destroyed. */
CmsvryX509Cert *CmsvryPkiFindCertByIssuerSn(CmsvryVerifyObject *object, const CmsvryX509Name *issuer,
                                            const CmsvryAsnOcts *serial)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL || issuer == NULL || serial == NULL) {
        return NULL;
    }
    for (uint32_t i = 0; i < companion->certCount; ++i) {
        if (SameIssuerSn(companion->certs[i].record, issuer, serial)) {
            return companion->certs[i].record;
        }
    }
    return NULL;
}

/* Searches the caller's list instead of the store and looks at no more than CMSVRY_LIST_MAX items. */
CmsvryX509Cert *CmsvryFindCertByIssuerSnInCerts(const CmsvryList *certs, const CmsvryX509Name *issuer,
                                                const CmsvryAsnOcts *serial)
{
    if (certs == NULL || issuer == NULL || serial == NULL) {
        return NULL;
    }
    for (uint32_t i = 0; i < certs->count && i < CMSVRY_LIST_MAX; ++i) {
        CmsvryX509Cert *cert = (CmsvryX509Cert *)certs->items[i];
        if (SameIssuerSn(cert, issuer, serial)) {
            return cert;
        }
    }
    return NULL;
}

/* A stored CRL of issuer that it signed and that lists cert. */
static int Revoked(const CompanionObject *companion, X509 *cert, X509 *issuer)
{
    /* A CRL counts only when three things hold: its issuer name equals the issuer's subject, the
       issuer's key verifies it, and X509_CRL_get0_by_cert returns 1 for this certificate. */
    for (uint32_t i = 0; i < companion->crlCount; ++i) {
        X509_CRL *crl = companion->crls[i].x509;
        X509_REVOKED *entry = NULL;
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 &&
            X509_CRL_verify(crl, X509_get0_pubkey(issuer)) == 1 && X509_CRL_get0_by_cert(crl, &entry, cert) == 1) {
            return 1;
        }
    }
    return 0;
}

/* A fresh OpenSSL store is built from the current entries on every call. Trusted entries go into
   the X509_STORE and the rest into the untrusted stack. sk_X509_free releases only the stack, so
   the X509 objects remain owned by the companion. */
uint32_t CompanionVerifyPath(CompanionObject *companion, X509 *leaf, int64_t atTime, uint32_t *result)
{
    X509_STORE *store = X509_STORE_new();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    uint32_t ret = CMSVRY_ERR_PARAM;
    *result = 0;
    /* A failed allocation leaves ret as a parameter error and *result 0. If X509_STORE_CTX_init
       fails, the call returns OK with *result still 0. */
    if (store != NULL && untrusted != NULL && ctx != NULL) {
        ret = CMSVRY_OK;
        for (uint32_t i = 0; i < companion->certCount && ret == CMSVRY_OK; ++i) {
            StoreCert *entry = &companion->certs[i];
            if (entry->trusted ? X509_STORE_add_cert(store, entry->x509) != 1
                               : sk_X509_push(untrusted, entry->x509) <= 0) {
                ret = CMSVRY_ERR_PARAM;
            }
        }
        if (ret == CMSVRY_OK && X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
            /* When atTime is 0, OpenSSL checks validity at the current time. */
            if (atTime != 0) {
                X509_STORE_CTX_set_time(ctx, 0, (time_t)atTime);
            }
            int ok = X509_verify_cert(ctx) == 1;
            STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
            /* Each certificate on the chain is checked against its successor as issuer. The last
               element is never checked as a subject. A chain of leaf, intermediate and root checks
               (leaf, intermediate) and then (intermediate, root). */
            for (int i = 0; ok && chain != NULL && i + 1 < sk_X509_num(chain); ++i) {
                ok = !Revoked(companion, sk_X509_value(chain, i), sk_X509_value(chain, i + 1));
            }
            *result = ok ? 1u : 0u;
        }
    }
    /* The context is freed first because it refers to the store and the stack. */
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    ERR_clear_error();
    return ret;
}

uint32_t CmsvryPkiVerifyCert(CmsvryVerifyObject *object, const CmsvryX509Cert *cert, uint32_t flag,
                             uint32_t timeStamping, uint32_t *result)
{
    (void)flag;
    (void)timeStamping; /* no purpose beyond the library's own usage checks */
    /* A failed path check is reported through *result, not through the return value. */
    CompanionObject *companion = Companion(object);
    if (companion == NULL || cert == NULL || cert->encoded == NULL || result == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    const uint8_t *cursor = cert->encoded;
    /* Bytes that do not decode give CMSVRY_OK with *result 0 rather than an error. */
    X509 *leaf = d2i_X509(NULL, &cursor, (long)cert->encodedLen);
    if (leaf == NULL) {
        ERR_clear_error();
        *result = 0;
        return CMSVRY_OK;
    }
    /* A non-zero timestampTime on the object moves the validity check to that time. */
    uint32_t ret = CompanionVerifyPath(companion, leaf, object->timestampTime, result);
    X509_free(leaf);
    return ret;
}

/* Every untrusted entry must build a path at the object's timestamp time. The first one that fails
   returns CMSVRY_ERR_CERT_PATH. An empty or all-trusted store returns OK. */
uint32_t CmsvryPkiVerifyCertList(CmsvryVerifyObject *object)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < companion->certCount; ++i) {
        if (companion->certs[i].trusted) {
            continue;
        }
        uint32_t result = 0;
        uint32_t ret = CompanionVerifyPath(companion, companion->certs[i].x509, object->timestampTime, &result);
        if (ret != CMSVRY_OK) {
            return ret;
        }
        if (result != 1) {
            return CMSVRY_ERR_CERT_PATH;
        }
    }
    return CMSVRY_OK;
}

/* With flag 0, trusted entries are kept and moved to the front in their old order; with any other
   flag, every entry is released. */
uint32_t CmsvryResetCert(CmsvryVerifyObject *object, uint32_t flag)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL) {
        return CMSVRY_ERR_RESET;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < companion->certCount; ++i) {
        if (flag == 0 && companion->certs[i].trusted) {
            companion->certs[kept++] = companion->certs[i];
        } else {
            ReleaseCert(&companion->certs[i]);
        }
    }
    /* Slots past kept may still hold copies of entries that were moved forward. For [T, U, T] with
       flag 0, slot 2's entry is copied to slot 1 and slot 2 is cleared here. */
    for (uint32_t i = kept; i < companion->certCount; ++i) {
        memset(&companion->certs[i], 0, sizeof(companion->certs[i]));
    }
    companion->certCount = kept;
    return CMSVRY_OK;
}

/* Also clears the crlsPresent flag on the base object. */
uint32_t CmsvryResetCrl(CmsvryVerifyObject *object)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL) {
        return CMSVRY_ERR_RESET;
    }
    for (uint32_t i = 0; i < companion->crlCount; ++i) {
        ReleaseCrl(&companion->crls[i]);
    }
    companion->crlCount = 0;
    object->crlsPresent = 0;
    return CMSVRY_OK;
}

/* An invalid object gives 0, the same as an empty store. */
uint32_t CmsvryStoreCertCount(const CmsvryVerifyObject *object)
{
    const CompanionObject *companion = Companion(object);
    return companion == NULL ? 0 : companion->certCount;
}

uint32_t CmsvryStoreCrlCount(const CmsvryVerifyObject *object)
{
    const CompanionObject *companion = Companion(object);
    return companion == NULL ? 0 : companion->crlCount;
}

/* Items are set to NULL as they are freed, so a second call, or a later destroy, finds nothing to
   free twice. */
static void ClearProcesses(CmsvryVerifyObject *object)
{
    for (uint32_t i = 0; i < object->processes.count && i < CMSVRY_PROCESS_MAX; ++i) {
        CmsvryFreeMdInfo(object->processes.items[i]);
        object->processes.items[i] = NULL;
    }
    object->processes.count = 0;
}

/* A digest entry takes priority over a signature entry. The digest must match the expected one in
   both length and bytes. An entry with neither context gives valid 0 without an error. */
static uint32_t FinishEntry(CmsvryMdInfo *entry, uint32_t *valid)
{
    if (entry->mdCtx != NULL) {
        uint8_t digest[CMSVRY_MD_MAX];
        uint32_t len = 0;
        uint32_t ret = CmsvryMdFinal(entry->mdCtx, digest, &len, sizeof(digest));
        if (ret != CMSVRY_OK) {
            return ret;
        }
        *valid = len == entry->expectedDigestLen && memcmp(digest, entry->expectedDigest, len) == 0;
        return CMSVRY_OK;
    }
    if (entry->verifyCtx != NULL) {
        return CmsvryCryptoVerifyFinal(entry->verifyCtx, entry->signature, entry->signatureLen, valid);
    }
    *valid = 0;
    return CMSVRY_OK;
}

/* CmsvryVerifyCms fills object->processes. All the data is fed to each entry, and then each entry
   is finished. A mismatch is returned as an error rather than as OK with *valid 0. The list is
   cleared both before and after, so nothing carries over between calls. */
uint32_t CmsvryVerifyCmsContent(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content, const uint8_t *data,
                                uint32_t len, uint32_t *valid)
{
    /* data may be NULL only when len is 0. */
    if (Companion(object) == NULL || content == NULL || (data == NULL && len != 0) || valid == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    *valid = 0;
    ClearProcesses(object);
    uint32_t ret = CmsvryVerifyCms(object, content);
    if (ret == CMSVRY_OK && object->processes.count == 0) {
        ret = CMSVRY_ERR_NO_SIGNATURE;
    }
    for (uint32_t i = 0; ret == CMSVRY_OK && i < object->processes.count; ++i) {
        CmsvryMdInfo *entry = object->processes.items[i];
        ret = entry->mdCtx != NULL ? CmsvryMdUpdate(entry->mdCtx, data, len)
                                   : CmsvryCryptoVerifyUpdate(entry->verifyCtx, data, len);
    }
    /* all starts at 1 only when every update succeeded. Any entry that finishes with a value other
       than 1 clears it. */
    uint32_t all = ret == CMSVRY_OK;
    for (uint32_t i = 0; ret == CMSVRY_OK && i < object->processes.count; ++i) {
        uint32_t one = 0;
        ret = FinishEntry(object->processes.items[i], &one);
        all = all && one == 1;
    }
    ClearProcesses(object);
    if (ret == CMSVRY_OK && !all) {
        ret = CMSVRY_ERR_CONTENT_MISMATCH;
    }
    *valid = ret == CMSVRY_OK;
    return ret;
}

/* The content octets of a DER INTEGER, as the decoder records serials. */
static int SerialOf(const ASN1_INTEGER *integer, CmsvrySerial *out)
{
    unsigned char *der = NULL;
    int len = i2d_ASN1_INTEGER(integer, &der);
    int ok = 0;
    if (len > 2 && der[1] < 0x80 && der[1] == len - 2 && (uint32_t)(len - 2) <= CMSVRY_SERIAL_MAX) {
        memcpy(out->data, der + 2, (size_t)len - 2);
        out->len = (uint32_t)len - 2;
        ok = 1;
    }
    OPENSSL_free(der);
    return ok;
}

/* The issuer is the first stored certificate that meets three tests: its subject equals the CRL
   issuer, its key verifies the CRL, and it has a path at the current time. With no such
   certificate the call returns OK with authored 0. */
uint32_t CmsvryGetCrlIsAuthored(CmsvryVerifyObject *object, CmsvryCrlInfo *info, const CmsvryX509Crl *crl)
{
    CompanionObject *companion = Companion(object);
    if (companion == NULL || info == NULL || crl == NULL || crl->encoded == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    info->authored = 0;
    const uint8_t *cursor = crl->encoded;
    X509_CRL *x509 = d2i_X509_CRL(NULL, &cursor, (long)crl->encodedLen);
    if (x509 == NULL) {
        ERR_clear_error();
        return CMSVRY_ERR_CRL_DECODE;
    }
    const StoreCert *issuer = NULL;
    for (uint32_t i = 0; i < companion->certCount && issuer == NULL; ++i) {
        const StoreCert *entry = &companion->certs[i];
        uint32_t path = 0;
        if (X509_NAME_cmp(X509_get_subject_name(entry->x509), X509_CRL_get_issuer(x509)) == 0 &&
            X509_CRL_verify(x509, X509_get0_pubkey(entry->x509)) == 1 &&
            CompanionVerifyPath(companion, entry->x509, 0, &path) == CMSVRY_OK && path == 1) {
            issuer = entry;
        }
    }
    uint32_t ret = CMSVRY_OK;
    /* info->revoked and info->revokedCount are written only when the CRL lists serials.
       revokedCount counts the serials copied before any failure, so a partly filled array can
       still be freed. authored is set to 1 only if every step succeeded. */
    if (issuer != NULL) {
        STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(x509);
        int count = revoked == NULL ? 0 : sk_X509_REVOKED_num(revoked);
        if (!SerialOf(X509_get0_serialNumber(issuer->x509), &info->issuerSerial)) {
            ret = CMSVRY_ERR_CRL_DECODE;
        } else if (count > 0) {
            ret = CmsvryMalloc((void **)&info->revoked, (uint32_t)count * sizeof(CmsvrySerial));
            for (int i = 0; ret == CMSVRY_OK && i < count; ++i) {
                const ASN1_INTEGER *serial = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i));
                ret = SerialOf(serial, &info->revoked[i]) ? CMSVRY_OK : CMSVRY_ERR_CRL_DECODE;
                info->revokedCount = ret == CMSVRY_OK ? (uint32_t)i + 1 : info->revokedCount;
            }
        }
        info->authored = ret == CMSVRY_OK ? 1u : 0u;
    }
    X509_CRL_free(x509);
    ERR_clear_error();
    return ret;
}
