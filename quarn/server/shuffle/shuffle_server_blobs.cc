// Shuffle blob creation and deletion, and the two calls the aggregation
// makes to the metadata leader. Placeholders until these operations land.
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

uint32_t ShuffleServer::BlobCreate(const std::string &, const std::string &, uint64_t, uint16_t,
                                   const common::Ref<ShuffleBlob> &, const std::string &, int64_t)
{
    return 1;
}

uint32_t ShuffleServer::BlobBatchDelete(const std::string &, std::vector<common::Ref<ShuffleBlobId>> &&, uint16_t,
                                        const std::string &)
{
    return 1;
}

uint32_t ShuffleServer::UpdateBlobsMeta(const std::string &, uint32_t, const std::vector<common::Ref<ShuffleBlob>> &,
                                        common::Ref<ShuffleBlobStateIndexList> &)
{
    return 1;
}

uint32_t ShuffleServer::GetBagId(const std::string &, uint32_t, uint32_t, uint8_t, int &, const std::string &)
{
    return 1;
}

}  // namespace ryx::quarn
