/* Base64 texts of big-memory object ids: 44 raw bytes travel as 60
 * characters ending in "=" in 64-byte text fields. */
#ifndef MF_BASE64_H
#define MF_BASE64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MF_UUID_LEN 44
#define MF_UUID_TEXT_LEN 60

/* Writes the base64 text of data and a NUL; writes nothing (and logs) when
 * textSize cannot hold it. A length of 0 or less gives "". */
void MfBase64EncodeUuid(const uint8_t *data, char *text, int32_t dataLen, int32_t textSize);
/* Decodes the first 60 characters of text (its 60th read as "=") into the
 * 44-byte uuid; the text is only read. Leaves uuid alone (and logs) when the
 * text would decode to more than 44 bytes. */
void MfBase64DecodeUuid(const char *text, uint8_t *uuid);

#ifdef __cplusplus
}
#endif

#endif
