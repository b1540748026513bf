// The isolation checks of requests that name an object, and the token digest
// that zone heads carry in place of the token.
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/vexl/rmem/bmobj_free_standin.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"

namespace {

// The object's head: from the pool for an object of this node (after the id
// check), else through the metadata query.
int ObjectHead(const BmInnerId *innerId, BmMetaHead *head)
{
    // An object of this node is read straight from its pool zone, but only after BmCheckBmIdValid
    // accepts the id. An object of any other node goes through BmQueryMetaInfo, and its error code
    // is returned unchanged.
    if (BmInnerIdNodeId(innerId) == ClusterMetaGetLocalNodeId()) {
        int ret = BmCheckBmIdValid(innerId);
        if (ret != 0) {
            return ret;
        }
        GvaAddr rootGva;
        // The root bytes are copied into a GvaAddr for BmMetaZoneOf. A null zone means no object
        // lives at that root, which gives BM_ERR_NO_ID.
        memcpy(&rootGva, &innerId->root, sizeof(rootGva));
        const BmMetaZone *zone = BmMetaZoneOf(&rootGva);
        if (zone == nullptr) {
            return BM_ERR_NO_ID;
        }
        memcpy(head, &zone->head, sizeof(*head));
        return BM_OK;
    }
    BmObjQuery query;
    // The query starts zeroed, with only the id filled in. Its head is copied out only on success,
    // and BmFreeItemMem runs on both paths, including after a failed query.
    memset(&query, 0, sizeof(query));
    memcpy(&query.innerId, innerId, sizeof(BmInnerId));
    int ret = BmQueryMetaInfo(&query);
    if (ret == 0) {
        memcpy(head, &query.head, sizeof(*head));
    }
    BmFreeItemMem(&query);
    return ret;
}

// The presented token against the digest the object's head keeps. The head
// travels with the object; a namespace record is only this node's, and the
// first registration on a node fixes it, whatever token the owner used.
bool HeadTokenMatches(const BmMetaHead &head, const uint8_t *token)
{
    // A null token fails at once. Otherwise its SHA-256 digest is compared with the digest stored
    // in the head, using CRYPTO_memcmp, whose running time does not depend on where the bytes
    // differ.
    uint8_t digest[BM_TOKEN_LEN];
    return token != nullptr && BmObjTokenDigest(token, digest) == BM_OK &&
           CRYPTO_memcmp(digest, head.token, BM_TOKEN_LEN) == 0;
}

}  // namespace

extern "C" int BmObjGetMultiUserSecSwitch(void)
{
    // The result is normalized to 1 or 0, whatever nonzero value the config returns.
    return MfConfigMuiltUserSwitch() != 0 ? 1 : 0;
}

extern "C" int BmObjTokenDigest(const uint8_t *token, uint8_t *digest)
{
    if (token == nullptr || digest == nullptr) {
        return BM_ERR_PARAM;
    }
    unsigned int size = 0;
    // Exactly BM_TOKEN_LEN bytes of the token are hashed. The call fails unless OpenSSL succeeds
    // and the SHA-256 output length, 32, equals BM_TOKEN_LEN.
    if (EVP_Digest(token, BM_TOKEN_LEN, digest, &size, EVP_sha256(), nullptr) != 1 || size != BM_TOKEN_LEN) {
        return BM_ERR_FAIL;
    }
    return BM_OK;
}

extern "C" int MultiUserCheck(const BmInnerId *innerId, const char *name, const uint8_t *token, const char *opName)
{
    // A null opName is logged as an empty string. A null id or name fails with BM_ERR_FAIL before
    // any lookup.
    const char *op = opName != nullptr ? opName : "";
    if (innerId == nullptr || name == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm %s Msg process: bm memcpy failed", op);
        return BM_ERR_FAIL;
    }
    BmInnerId id;
    memcpy(&id, innerId, sizeof(id));
    BmMetaHead head;
    if (ObjectHead(&id, &head) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm %s Msg process: bmId(%u-%u) not exist.", op, BmInnerIdNodeId(&id), id.serial);
        return BM_ERR_NO_ID;
    }
    // The name in the head may fill all BM_NS_NAME_LEN bytes with no terminator. The extra zeroed
    // byte turns it into a string that strcmp can read.
    char recorded[BM_NS_NAME_LEN + 1] = {};
    memcpy(recorded, head.ns, BM_NS_NAME_LEN);
    if (strcmp(recorded, name) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR,
                     "Bm %s Msg process: multi user security NS check failed, input_ns(%s), right_ns(%s).", op, name,
                     recorded);
        return BM_ERR_SEC;
    }
    // Both gates must pass: the token against the digest in the object's head, and, through
    // BmObjMultiUserSecCheck, against this node's namespace record. Either one failing gives
    // BM_ERR_SEC.
    if (!HeadTokenMatches(head, token) || BmObjMultiUserSecCheck(name, token) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm %s Msg process: multi user security check failed, ns(%s), token.", op, name);
        return BM_ERR_SEC;
    }
    return BM_OK;
}

extern "C" int BmObjSameOwnerCheck(const BmInnerId *src, const BmInnerId *dst, const char *opName)
{
    const char *op = opName != nullptr ? opName : "";
    if (src == nullptr || dst == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm %s Msg process: bm memcpy failed", op);
        return BM_ERR_FAIL;
    }
    BmInnerId ids[2];
    memcpy(&ids[0], src, sizeof(ids[0]));
    memcpy(&ids[1], dst, sizeof(ids[1]));
    BmMetaHead heads[2];
    // If either id is missing, the loop stops at the first missing one, src before dst, and
    // returns BM_ERR_NO_ID.
    for (int i = 0; i < 2; ++i) {
        if (ObjectHead(&ids[i], &heads[i]) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm %s Msg process: bmId(%u-%u) not exist.", op, BmInnerIdNodeId(&ids[i]),
                         ids[i].serial);
            return BM_ERR_NO_ID;
        }
    }
    char srcNs[BM_NS_NAME_LEN + 1] = {};
    char dstNs[BM_NS_NAME_LEN + 1] = {};
    memcpy(srcNs, heads[0].ns, BM_NS_NAME_LEN);
    memcpy(dstNs, heads[1].ns, BM_NS_NAME_LEN);
    // Same owner means the same namespace name and the same stored token digest. No presented
    // token is involved; the two heads are compared only with each other.
    if (strcmp(srcNs, dstNs) != 0 || CRYPTO_memcmp(heads[0].token, heads[1].token, BM_TOKEN_LEN) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR,
                     "Bm %s Msg process: multi user security check failed, src ns(%s), dst ns(%s), token.", op, srcNs,
                     dstNs);
        return BM_ERR_SEC;
    }
    return BM_OK;
}
