/* The fabric's configuration file "mf.conf": its load, its getters, the
 * option lists handed to the secured RPC library and the Kerberos principals
 * that go into them.
 *
 * MfConfigInit runs on the start-up thread before any fabric thread exists;
 * getters read plain fields without locks afterwards. The record is
 * process-wide and never reset: a later load overwrites what its file names. */
#ifndef MF_CONFIG_H
#define MF_CONFIG_H

#include <stdint.h>

#include "comm/secured/ucx/secured_rpc_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record the secured RPC library takes: switches, then (key, value)
 * pairs. The texts are the settings' own fields or literals, never copies. */
typedef SecuredRyxRpcKeyValue MfOptionPair;
typedef SecuredRyxRpcConfig MfSecurityOptions;

#define MF_MAX_OPTIONS 28U

enum { MF_PROTOCOL_RC = 1, MF_PROTOCOL_TCP = 2 };

/* Reads <home>/conf/mf.conf (./mf.conf for a null home). 0, or the failing
 * reader's result or -1. */
int MfConfigInit(const char *home);
/* The key of the table's row (0 first) and whether a file must set it
 * (*required, when not null); null past the last row. */
const char *MfConfigKeyAt(uint32_t row, int32_t *required);

const char *MfConfigRyxPath(void);
uint32_t MfConfigLocalIpv4Addr(void);
const char *MfConfigIpv4AddrStr(void);
const char *MfConfigIpv4AddrStrLoop(void);
uint32_t MfConfigLocalPort(void);
uint32_t MfConfigRpcProtocol(void);
uint64_t MfConfigFileSize(void);
uint64_t MfConfigWaterMarkTimer(void);
uint64_t MfConfigTimeOut(void);
uint64_t MfConfigIpcThreadNum(void);
uint64_t MfConfigRpcThreadNum(void);
uint64_t MfConfigCapacityReportPeriod(void);
int32_t MfConfigSecuredSwitch(void);
int32_t MfConfigMuiltUserSwitch(void);
const char *MfConfigLocalPrinciple(void);
const char *MfConfigZkServerList(void);
const char *MfConfigGetTierswapPath(void);
uint32_t MfConfigGetTierswapQueueCap(void);
uint32_t MfConfigGetTierswapTaskPoolSize(void);
uint32_t MfConfigGetTierswapMaxAioCount(void);
uint32_t MfConfigGetTierswapMediaType(void);
/* 1 when the protocol is tcp and node-server worker groups are set; decided
 * on the first call. */
int32_t MfConfigMultiGroupsSwitch(void);
/* First line of the host-name file without trailing blanks and line ends (at
 * most 255 characters), in a buffer of the calling thread; null when the file
 * cannot be opened or read. */
const char *MfConfigHostName(void);
/* 1 when text is dotted IPv4 of digits and three dots, each run below 256. */
int MfConfigisVaildIp(const char *text);

/* Option lists. The two server lists are built on the first call and the same
 * array is handed out after; the client lists are new arrays the caller
 * frees (0, or -1 when none can be allocated). */
void MfShuffleServerOptionKeyValue(MfSecurityOptions *options);
void MfShuffleServerOptionKeyValueEx(MfSecurityOptions *options);
int MfShuffleClientOptionKeyValue(MfSecurityOptions *options);
int MfSdkClientOptionKeyValue(MfSecurityOptions *options);
/* Stores (key, value) at *index and advances it; -1 once *index reached max. */
int MfConfigSetKeyValue(MfOptionPair *pairs, uint32_t maxOptions, uint32_t *index, const char *key, const char *value);
/* Writes "<server name>/<host>@<domain>" into an empty buffer when domain and
 * server principal name are set; 0 also when nothing is written, -1 when the
 * text does not fit. */
int GenRemoteServerPrinciple(const char *hostName, char *buffer, uint32_t bufferSize);

/* Test hooks: the host-name file ("/etc/hostname" by default, null puts it
 * back). */
void MfConfigSetHostNameFileForTest(const char *path);

#ifdef __cplusplus
}
#endif

#endif
