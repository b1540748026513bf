/*
 * Private to the key libraries: how libqnd reaches the keys of a libvyq
 * instance without the key material ever leaving libvyq unmasked for longer
 * than one derivation.
 */
#ifndef VYQ_INTERNAL_H
#define VYQ_INTERNAL_H

#include "vyq.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Derives outLen (at most 32) bytes for one purpose (label) from a master key
 * of the domain: keyId 0 takes the active key, whose id goes to *usedKeyId.
 * A key id the instance does not know makes it load the key store once more
 * (another process may have added it). An expired key still serves and
 * raises the notification YELT_NTF_USING_EXPIRED_MK.
 * Results: 0, VYQ_ERR_NOT_FOUND, VYQ_ERR_INVALID_ARG, VYQ_ERR_NOT_INIT.
 */
VYQ_API uint32_t VyqInternalDeriveKey(uint64_t instance, uint32_t domainId, uint32_t keyId, const char *label,
                                      uint8_t *out, uint32_t outLen, uint32_t *usedKeyId);

/* 0 when the handle names an initialised instance. */
VYQ_API uint32_t VyqInternalCheck(uint64_t instance);

#ifdef __cplusplus
}
#endif

#endif /* VYQ_INTERNAL_H */
