#include "quarn/sdk/shuffle/base/bag_batch_removal.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/util/log_line.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/sdk/shuffle/base/name_rules.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

namespace {

using common::MakeRef;
using common::Ref;

// The failure text grows piece by piece; the mark tells a failure.
struct RemovalReport {
    std::string text;
    bool failed = false;
    void Add(const std::string &piece)
    {
        if (text.empty()) {
            text = piece;
        } else {
            std::string next = piece.substr(std::min(piece.find_first_not_of(' '), piece.size()));
            if (!next.empty()) {
                text += "; " + next;
            }
        }
        failed = true;
    }
};

// What freeing one listed blob and removing its record take.
struct ListedBlob {
    bool present = false;  // false for an empty entry of the listing
    Ref<ShuffleBlobId> id;
    std::string bmId;
    std::string space;
    uint64_t blobId = 0;
    uint32_t bagId = 0;
};

struct ListedBag {
    std::string name;
    bool listed = false;
    std::vector<ListedBlob> blobs;
    std::vector<std::string> failures;  // in the order they happened
};

// first: no earlier bag failed its listing; only the first failure says
// what the leader answered of the application.
void ListBag(ShuffleMetaRPCEngine &engine, const std::string &ns, const Ref<ShuffleBlobList> &blobs, bool first,
             ListedBag &bag)
{
    // Each bag starts from an empty list: an earlier bag's blobs are not
    // taken again.
    blobs->mShuffleBlobs.clear();
    Ref<ShuffleBlobList> listed = blobs;
    bool stageCompleted = false;
    std::set<uint16_t> removedNodes;
    if (engine.BlobListUnderBagWithMapTaskInfo(bag.name, listed, false, stageCompleted, removedNodes, 0) != 0) {
        bag.failures.push_back("Failed to get blobs info batches: " + bag.name +
                               (first ? ShuffleMetaRPCEngine::UnknownApplicationText(ns) : std::string()));
        return;
    }
    bag.listed = true;
    bag.blobs.reserve(blobs->mShuffleBlobs.size());
    for (const auto &blob : blobs->mShuffleBlobs) {
        ListedBlob entry;
        if (blob != nullptr) {
            entry.present = true;
            entry.blobId = blob->GetInnerId();
            entry.bagId = blob->GetBagId();
            entry.bmId = blob->BmId();
            // A listed blob carries no namespace on the wire: its batch's is it.
            entry.space = blob->mNs.empty() ? ns : blob->mNs;
            entry.id = blob->mId != nullptr ? blob->mId : MakeRef<ShuffleBlobId>(entry.bagId, entry.blobId);
        }
        bag.blobs.push_back(std::move(entry));
    }
    blobs->mShuffleBlobs.clear();
}

// Frees the bag's objects and removes its records (free false: only reports
// the empty entries of its listing).
void ClearBag(ShuffleMetaRPCEngine &engine, const std::string &ns, const std::string &bagPartName,
              const BlobObjectFree &freeObject, bool free, ListedBag &bag)
{
    if (!bag.listed) {
        return;
    }
    std::vector<Ref<ShuffleBlobId>> removal;
    for (const auto &blob : bag.blobs) {
        if (!blob.present) {
            bag.failures.push_back("Get a null blob in bag: " + bag.name);
            continue;
        }
        if (!free) {
            continue;
        }
        RYX_LOG_DEBUG("ShuffleBagBatchRemove will free blobId:" << blob.blobId << "bagid:" << blob.bagId
                                                                << " BmId:" << blob.bmId);
        uint32_t freed = freeObject(blob.bmId, blob.space);
        if (freed != 0) {
            bag.failures.push_back("ShuffleBagBatchRemove BmFree Error.hr:" + std::to_string(freed) +
                                   " bmId:" + blob.bmId + " blob id: " + std::to_string(blob.blobId) + "bagid" +
                                   std::to_string(blob.bagId) + " in bag: " + bagPartName);
        }
        if (blob.id != nullptr) {
            removal.push_back(blob.id);
        }
    }
    if (free && engine.BlobBatchRemove(ns, removal) != 0) {
        bag.failures.push_back("Failed to remove blobs in bag batches: " + bag.name);
    }
    bag.blobs.clear();
    bag.blobs.shrink_to_fit();
}

// The bags' failures in bag order, then what the leader made of the first
// bag it did not list.
void Collect(const std::vector<ListedBag> &bags, const std::string &ns, RemovalReport &report)
{
    const ListedBag *unlisted = nullptr;
    for (const auto &bag : bags) {
        for (const auto &failure : bag.failures) {
            report.Add(failure);
        }
        if (unlisted == nullptr && !bag.listed) {
            unlisted = &bag;
        }
    }
    if (unlisted != nullptr) {
        std::string problem = BagNameProblem(unlisted->name, ns);
        if (!problem.empty()) {
            report.Add(problem);
        }
    }
}

}  // namespace

common::RyxResult RemoveBagBatch(ShuffleMetaRPCEngine &engine, const std::string &ns, const std::string &bagPartName,
                                 uint32_t partitionNum, const Ref<ShuffleBlobList> &blobs,
                                 const BlobObjectFree &freeObject, std::string &why)
{
    std::vector<ListedBag> bags(partitionNum);
    bool allListed = true;
    for (uint32_t i = 0; i < partitionNum; ++i) {
        bags[i].name = bagPartName + "_" + std::to_string(i);
        ListBag(engine, ns, blobs, allListed, bags[i]);
        allListed = allListed && bags[i].listed;
    }
    RemovalReport report;
    auto refuse = [&](common::RyxResult result, const std::string &piece) {
        for (auto &bag : bags) {
            ClearBag(engine, ns, bagPartName, freeObject, false, bag);
        }
        Collect(bags, ns, report);
        if (!piece.empty()) {
            report.Add(piece);
        }
        why = report.text;
        return result;
    };
    // Once the batch is gone at the leader nobody can list an unlisted bag's
    // blobs again: their objects would stay until the application ends. So
    // nothing goes, and a later removal takes the whole batch.
    if (!allListed) {
        return refuse(SDK_ERR_INVALID_INPUT, "");
    }
    Ref<ShuffleBagBatch> batch = MakeRef<ShuffleBagBatch>();
    if (batch == nullptr) {
        return refuse(common::RYX_ERR_NULLPTR, " Failed to new ShuffleBagBatchPtr.");
    }
    batch->mNs = ns;
    batch->mPartName = bagPartName;
    batch->mPartitionNum = partitionNum;
    if (engine.BagBatchRemove(batch) != 0) {
        std::string unknown = ShuffleMetaRPCEngine::UnknownApplicationText(ns);
        return refuse(SDK_ERR_NO_META_ENGINE, " Failed to remove batches bag: " + bagPartName +
                                                  (unknown.empty() ? std::string(" as delete meta error.") : unknown));
    }
    for (auto &bag : bags) {
        ClearBag(engine, ns, bagPartName, freeObject, true, bag);
    }
    Collect(bags, ns, report);
    why = report.text;
    return report.failed ? SDK_ERR_INVALID_INPUT : 0;
}

}  // namespace ryx::quarn
