// Shared between the configuration units: the settings record, the key table
// row and the readers it names.
#pragma once

#include <stdint.h>

#include "memfabric/common/mf_config_settings.h"

struct MfConfigItem;
using MfConfigReader = int (*)(const char *key, const char *value, MfConfigItem *item);
using MfConfigReview = int (*)();

struct MfConfigItem {
    const char *key;
    MfConfigReader reader;
    int32_t required;
    int32_t seen;
    MfConfigReview review;
    char *field;  // the text field of a text row, else null
};

extern MfConfigSettings gMfSettings;

// Readers of the key table (mf_config_readers.cc).
int MfConfigReadIpMask(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadLoopIp(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadPort(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadProtocol(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadFileSize(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadWaterMarkTimer(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadTimeOut(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadIpcThreadNum(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadRpcThreadNum(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadCapacityPeriod(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadTls(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadIsolated(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadClientAuthTimeout(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadAuthentication(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadAuthorization(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadText(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadAuthText(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadTierswapPath(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadTierswapQueueCap(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadTierswapTaskPoolSize(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadTierswapMaxAio(const char *key, const char *value, MfConfigItem *item);
int MfConfigReadTierswapMediaType(const char *key, const char *value, MfConfigItem *item);

// Reviews run after the file (mf_config_readers.cc).
int MfConfigReviewTls();
int MfConfigReviewAuthentication();
int MfConfigReviewAuthorization();

// Dotted IPv4 text to a host-order number; 0 or -1 (logged).
int ConfigIpInetToAddr(const char *text, uint32_t *addr);
// Composes the client and server principals once their parts are known.
int MfConfigReadAuthUpdatePrinciple();
