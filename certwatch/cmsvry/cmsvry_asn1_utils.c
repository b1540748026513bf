/* Encoded values, times, the OID table lookups and algorithm relations. */
#include "cmsvry_log.h"

static const char kVersion[] = "Signature Verify XQB Library 23.1.0";

/* Returns a pointer to a static string, which stays valid for the life of the process. */
const char *CmsvryGetVersion(void)
{
    return kVersion;
}

/* Returns 0 for equal and 1 otherwise, and compares only length and bytes, never the tags. A NULL
   on either side is unequal, even when both are NULL. The same data pointer or a zero length
   counts as equal without reading any bytes. */
uint32_t CmsvryCompareAsnOcts(const CmsvryAsnOcts *a, const CmsvryAsnOcts *b)
{
    if (a == NULL || b == NULL) {
        return 1;
    }
    if (a == b) {
        return 0;
    }
    if (a->len != b->len) {
        return 1;
    }
    if (a->data == b->data || a->len == 0) {
        return 0;
    }
    if (a->data == NULL || b->data == NULL) {
        return 1;
    }
    return CmsvryMemCmp(a->data, b->data, a->len) == 0 ? 0 : 1;
}

int64_t CmsvryMktime(const CmsvryDatetime *time)
{
    /* A NULL time yields 0. */
    if (time == NULL) {
        return 0;
    }
    /* A year of 1900 or less is taken as an offset from 1900, so 124 becomes 2024. */
    int64_t year = time->year <= 1900 ? (int64_t)time->year + 1900 : time->year;
    /* Shifts the month down by 2. January (1) gives -1, which becomes 11 of the previous year, and
       February (2) gives 0, which becomes 12. */
    int64_t month = (int64_t)time->month - 2;
    if (month <= 0) { /* March is month 1, so February's leap day comes last */
        month += 12;
        year -= 1;
    }
    int64_t days = year / 4 - year / 100 + year / 400 + 367 * month / 12 + time->day + 365 * year - 719499;
    return ((days * 24 + time->hour) * 60 + time->minute) * 60 + time->second;
}

/* Reads two characters as a decimal pair, so "49" gives 49. It does not check that they are
   digits. */
static uint8_t TwoDigits(const uint8_t *text)
{
    return (uint8_t)((text[0] - '0') * 10 + (text[1] - '0'));
}

uint32_t CmsvryConvertFromTime(const CmsvryAsnOcts *time, CmsvryDatetime *out)
{
    if (time == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (time->data == NULL) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
        return CMSVRY_ERR_PARAM;
    }
    const uint8_t *text = time->data;
    /* A UTCTime must be exactly 13 bytes and a GeneralizedTime exactly 15. Any other tag or length
       gives CMSVRY_ERR_TIME_FORMAT. */
    if (time->tag.tagNum == CMSVRY_TAG_UTC_TIME && time->len == 13) {
        uint8_t yy = TwoDigits(text);
        /* Two-digit years above 49 fall in the 1900s and the rest in the 2000s: 49 gives 2049 and
           50 gives 1950. */
        out->year = (uint16_t)(yy > 49 ? 1900 + yy : 2000 + yy);
        text += 2;
    } else if (time->tag.tagNum == CMSVRY_TAG_GENERALIZED_TIME && time->len == 15) {
        /* A four-digit year is built from two pairs, so "2024" gives 20 * 100 + 24. */
        out->year = (uint16_t)(TwoDigits(text) * 100 + TwoDigits(text + 2));
        text += 4;
    } else {
        return CMSVRY_ERR_TIME_FORMAT;
    }
    /* Month, day, hour, minute and second follow as five pairs, and the last byte of either form
       is never read. */
    out->month = TwoDigits(text);
    out->day = TwoDigits(text + 2);
    out->hour = TwoDigits(text + 4);
    out->minute = TwoDigits(text + 6);
    out->second = TwoDigits(text + 8);
    return CMSVRY_OK;
}

uint32_t CmsvryConvertDatetimeToTime(const CmsvryAsnOcts *time, int64_t *out)
{
    if (time == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* Starts from an all-zero value, so on success every field the conversion sets comes from the
       text. */
    CmsvryDatetime datetime = {0, 0, 0, 0, 0, {0, 0}, 0};
    uint32_t ret = CmsvryConvertFromTime(time, &datetime);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    *out = CmsvryMktime(&datetime);
    return CMSVRY_OK;
}

/* Scans the table from its first entry and returns the first entry whose aoid matches. It returns
   NULL when there is no match or no table. */
const CmsvryAsnOcts *CmsvryFindOid(uint32_t aoid)
{
    uint32_t count = GetWrxOidCount();
    const CmsvryOidEntry *table = GetWrxOIDTable();
    for (uint32_t i = 0; table != NULL && i < count; ++i) {
        if (table[i].aoid == aoid) {
            return &table[i].oid;
        }
    }
    return NULL;
}

/* Returns 0 for a NULL OID or no match. Because matching goes through CmsvryCompareAsnOcts, only
   the length and bytes of the OID decide the result. */
uint32_t CmsvryFindAoid(const CmsvryAsnOcts *oid)
{
    if (oid == NULL) {
        return 0;
    }
    uint32_t count = GetWrxOidCount();
    const CmsvryOidEntry *table = GetWrxOIDTable();
    for (uint32_t i = 0; table != NULL && i < count; ++i) {
        if (CmsvryCompareAsnOcts(&table[i].oid, oid) == 0) {
            return table[i].aoid;
        }
    }
    return 0;
}

/* Signature algorithm to hash and public-key algorithm; 0 for none. */
static const struct {
    /* Each row pairs a signature identifier with its hash and public-key identifiers, as the
       comment above describes. */
    uint32_t sign;
    uint32_t hash;
    uint32_t enc;
} kRelations[] = {
    {CMSVRY_AOID_SHA256, CMSVRY_AOID_SHA256, 0},
    {CMSVRY_AOID_SHA256_RSA, CMSVRY_AOID_SHA256, CMSVRY_AOID_RSA},
    {CMSVRY_AOID_ECDSA_SHA256, CMSVRY_AOID_SHA256, CMSVRY_AOID_EC_PUBLIC_KEY},
    {CMSVRY_AOID_SHA384, CMSVRY_AOID_SHA384, 0},
    {CMSVRY_AOID_SHA384_RSA, CMSVRY_AOID_SHA384, CMSVRY_AOID_RSA},
    {CMSVRY_AOID_ECDSA_SHA384, CMSVRY_AOID_SHA384, CMSVRY_AOID_EC_PUBLIC_KEY},
    {CMSVRY_AOID_SHA512, CMSVRY_AOID_SHA512, 0},
    {CMSVRY_AOID_SHA512_RSA, CMSVRY_AOID_SHA512, CMSVRY_AOID_RSA},
    {CMSVRY_AOID_ECDSA_SHA512, CMSVRY_AOID_SHA512, CMSVRY_AOID_EC_PUBLIC_KEY},
    {CMSVRY_AOID_SM3, CMSVRY_AOID_SM3, 0},
    {CMSVRY_AOID_SM2_SM3, CMSVRY_AOID_SM3, CMSVRY_AOID_SM2_PUBLIC_KEY},
    {CMSVRY_AOID_RSA, 0, CMSVRY_AOID_RSA},
    {CMSVRY_AOID_RSASSA_PSS, 0, CMSVRY_AOID_RSASSA_PSS},
    {CMSVRY_AOID_EC_PUBLIC_KEY, 0, CMSVRY_AOID_EC_PUBLIC_KEY},
    {CMSVRY_AOID_SM2_PUBLIC_KEY, 0, CMSVRY_AOID_SM2_PUBLIC_KEY},
};

/* Returns the hash column when wantHash is non-zero and the key column otherwise, taking the first
   matching row. A sign of 0 never matches. For example, SHA256_RSA asked for the key column gives
   RSA. */
static uint32_t Relation(uint32_t sign, int wantHash)
{
    for (uint32_t i = 0; i < sizeof(kRelations) / sizeof(kRelations[0]); ++i) {
        if (sign != 0 && kRelations[i].sign == sign) {
            return wantHash ? kRelations[i].hash : kRelations[i].enc;
        }
    }
    return 0;
}

/* An unknown or NULL OID maps to 0 through CmsvryFindAoid, and Relation then returns 0 as well. */
uint32_t CmsvryGetHashAoidFromSign(const CmsvryAsnOcts *oid)
{
    return Relation(CmsvryFindAoid(oid), 1);
}

uint32_t CmsvryGetEncAoidFromSign(const CmsvryAsnOcts *oid)
{
    return Relation(CmsvryFindAoid(oid), 0);
}

/* Looks up by identifier directly, with no OID table scan. */
uint32_t CmsvryGetEncAoidFromSigAlgoAoid(uint32_t aoid)
{
    return Relation(aoid, 0);
}
