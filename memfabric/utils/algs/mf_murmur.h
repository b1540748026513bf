/* MurmurHash3, x86 32-bit variant, seed 0. */
#ifndef MF_MURMUR_H
#define MF_MURMUR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t MurmurHash32(const void *data, int len);

#ifdef __cplusplus
}
#endif

#endif
