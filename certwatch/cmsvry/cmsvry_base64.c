/* Base64 (RFC 4648, standard alphabet, "=" padding) with line breaks. */
#include "cmsvry_log.h"

/* Both markers lie outside the 0..63 range of data values, so the decoder can tell them apart from
   real sextets. */
#define B64_INVALID 127u
#define B64_PAD 64u

/* Indexed only by bytes below 0x80, because the decoder rejects higher bytes before it looks
   anything up. Each entry is a 6-bit value or one of the two markers. */
static const uint8_t kDecode[128] = {
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 62,
    127, 127, 127, 63,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  127, 127, 127, 64,  127, 127, 127, 0,
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,
    23,  24,  25,  127, 127, 127, 127, 127, 127, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,
    39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  127, 127, 127, 127, 127};

/* The characters trimmed from the end of the input before measuring and decoding. */
static int IsTrailingSpace(char c)
{
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

/* Steps over a CR LF pair or a LF at *at; 1 when it did. */
static int SkipLineBreak(const char *text, uint32_t end, uint32_t *at)
{
    if (text[*at] == '\r' && *at + 1 < end && text[*at + 1] == '\n') {
        *at += 2;
        return 1;
    }
    if (text[*at] == '\n') {
        *at += 1;
        return 1;
    }
    return 0;
}

/* Counts the characters outside line breaks and the "=" among them. It rejects spaces, bytes of
   0x80 and up, and any "=" before the last two positions, and the count must be a multiple of 4.
   With 8 characters and 2 pads the length is (48 + 7) / 8 - 2 = 4. It does not check the alphabet,
   which the decode loop does. */
static uint32_t Measure(const char *text, uint32_t end, uint32_t *decodedLen)
{
    uint32_t count = 0;
    uint32_t pads = 0;
    for (uint32_t at = 0; at < end;) {
        if (SkipLineBreak(text, end, &at)) {
            continue;
        }
        uint8_t c = (uint8_t)text[at];
        if (c == ' ' || c >= 0x80u || (c == '=' && at + 2 < end)) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_BASE64);
            return CMSVRY_ERR_BASE64;
        }
        pads += c == '=' ? 1u : 0u;
        ++count;
        ++at;
    }
    if (count % 4 != 0) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_BASE64);
        return CMSVRY_ERR_BASE64;
    }
    *decodedLen = (uint32_t)(((uint64_t)count * 6 + 7) / 8) - pads;
    return CMSVRY_OK;
}

/* A NULL text, a zero length or a NULL len gives CMSVRY_ERR_PARAM. */
uint32_t CmsvryBase64Decode(const char *text, uint32_t textLen, uint8_t *out, uint32_t *len)
{
    if (text == NULL || textLen == 0 || len == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    uint32_t end = textLen;
    while (end > 0 && IsTrailingSpace(text[end - 1])) {
        --end;
    }
    uint32_t decodedLen = 0;
    uint32_t ret = Measure(text, end, &decodedLen);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* With no output buffer, or one smaller than needed, only the required length is stored and
       the call returns CMSVRY_OK. Callers must therefore compare *len with their buffer size
       before they use out. */
    if (out == NULL || *len < decodedLen) {
        *len = decodedLen;
        return CMSVRY_OK;
    }
    uint32_t written = 0;
    uint32_t at = 0;
    int groups = 0;
    /* Decodes four values at a time, skipping line breaks. Each byte is written only after a check
       that room is left within *len. */
    for (;;) {
        uint8_t v[4];
        uint32_t got = 0;
        while (got < 4 && at < end) {
            if (SkipLineBreak(text, end, &at)) {
                continue;
            }
            uint8_t c = (uint8_t)text[at++];
            if (c >= 0x80u || kDecode[c] == B64_INVALID) {
                return CMSVRY_ERR_BASE64;
            }
            v[got++] = kDecode[c];
        }
        /* Running out of text is normal only after at least one group. Text that is empty after
           trimming fails here as a short group. */
        if (got == 0 && groups > 0) {
            break;
        }
        /* Fails on a short group, on padding in either of the first two places, or on a full
           buffer. */
        if (got < 4 || v[0] == B64_PAD || v[1] == B64_PAD || written >= *len) {
            return CMSVRY_ERR_BASE64;
        }
        ++groups;
        out[written++] = (uint8_t)((v[0] << 2) | (v[1] >> 4));
        /* After a pad the loop stops, so a pad in the third place ends with one byte from the
           group and a pad in the fourth place ends with two. */
        if (v[2] == B64_PAD) {
            break;
        }
        if (written >= *len) {
            return CMSVRY_ERR_BASE64;
        }
        out[written++] = (uint8_t)((v[1] << 4) | (v[2] >> 2));
        if (v[3] == B64_PAD) {
            break;
        }
        if (written >= *len) {
            return CMSVRY_ERR_BASE64;
        }
        out[written++] = (uint8_t)((v[2] << 6) | v[3]);
    }
    *len = written;
    return CMSVRY_OK;
}
