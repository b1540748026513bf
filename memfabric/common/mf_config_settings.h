/* The fabric's settings record, filled by the "mf.conf" readers. Only the
 * configuration unit writes it; tests reach it through MfConfigSettingsForTest
 * (for example to run pools below the reader's minimum sizes). */
#ifndef MF_CONFIG_SETTINGS_H
#define MF_CONFIG_SETTINGS_H

#include <stdint.h>

/* A flat C record of the fabric's settings. Numbers are fixed-width integers and every text is a
   char array sized by the macros below, so the record holds no pointers and owns no memory. Only
   MfConfigSettingsForTest is declared here, and it hands out a pointer to a record. */
#define MF_PATH_SIZE 4096
#define MF_IP_TEXT_SIZE 16
#define MF_TEXT_SIZE 512
#define MF_TIERSWAP_PATH_SIZE 4096

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* This is one byte over MF_PATH_SIZE, so a path of the full 4096 characters still has room for
       its terminating NUL. */
    char home[MF_PATH_SIZE + 1];
    /* The address is kept twice: as a number here and as text in localIpStr. */
    uint32_t localIp;
    char localIpStr[MF_IP_TEXT_SIZE];
    char loopIpStr[MF_IP_TEXT_SIZE];
    uint32_t port;
    uint32_t protocol;
    uint64_t fileSize;
    uint64_t waterMarkTimer;
    uint64_t timeOut;
    uint64_t ipcThreadNum;
    uint64_t rpcThreadNum;
    uint64_t capacityReportPeriod;
    int32_t tls;
    int32_t authentication;
    int32_t authorization;
    int32_t isolated;
    char clientAuthTimeout[MF_TEXT_SIZE];
    char sdkCaCertPath[MF_TEXT_SIZE];
    char sdkCrlPath[MF_TEXT_SIZE];
    char caCertPath[MF_TEXT_SIZE];
    char crlPath[MF_TEXT_SIZE];
    char certPath[MF_TEXT_SIZE];
    char keyPath[MF_TEXT_SIZE];
    char keyPassPath[MF_TEXT_SIZE];
    char keyEncrypted[MF_TEXT_SIZE];
    char authType[MF_TEXT_SIZE];
    char clientKeytab[MF_TEXT_SIZE];
    char serverKeytab[MF_TEXT_SIZE];
    char keytabEncrypted[MF_TEXT_SIZE];
    char authDomain[MF_TEXT_SIZE];
    char clientPrincipleName[MF_TEXT_SIZE];
    char serverPrincipleName[MF_TEXT_SIZE];
    char authorType[MF_TEXT_SIZE];
    char authorFilePath[MF_TEXT_SIZE];
    char authorFileEncrypted[MF_TEXT_SIZE];
    char ksfPrimaryPath[MF_TEXT_SIZE];
    char ksfStandbyPath[MF_TEXT_SIZE];
    char ksfBackupPath[MF_TEXT_SIZE];
    char sdkKsfPrimaryPath[MF_TEXT_SIZE];
    char sdkKsfStandbyPath[MF_TEXT_SIZE];
    char sdkKsfBackupPath[MF_TEXT_SIZE];
    char workerThreadGroups[MF_TEXT_SIZE];
    char sdkThreadGroups[MF_TEXT_SIZE];
    char clientPrinciple[MF_TEXT_SIZE];
    char serverPrinciple[MF_TEXT_SIZE];
    char zkServerList[MF_TEXT_SIZE];
    /* This field is sized by its own macro rather than MF_TEXT_SIZE, so it takes paths as long as
       home takes, less home's extra byte. */
    char tierswapPath[MF_TIERSWAP_PATH_SIZE];
    uint32_t tierswapQueueCap;
    uint32_t tierswapTaskPoolSize;
    uint32_t tierswapMaxAioCount;
    uint32_t tierswapMediaType;
} MfConfigSettings;

MfConfigSettings *MfConfigSettingsForTest(void);

#ifdef __cplusplus
}
#endif

#endif
