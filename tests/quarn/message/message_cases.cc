/*
 * Builds one shared table of message test cases and a reader for raw fields of a serialized
 * buffer. Each case gives, in order: a name, a schema path, a root table name, a factory for a
 * filled message, a factory for an empty one, a dump that renders chosen members as strings, the
 * readings expected from ReadRawField by field id and kind, and a list of id, label and number
 * triples. BuildCases runs once, behind AllMessageCases, and FindMessageCase looks up that table
 * by name. The Text overloads and Printable give each member type one string form for the dumps,
 * escaping bytes that are not printable ASCII.
 */
#include "message_cases.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <type_traits>

#include "common/message/heart_beat_message.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/message/shuffle/task_attempt_status.h"
#include "tuning/message/tuning_message.h"
#include "tuning/message/tuning_metrics.h"

namespace ryx::test {

using common::BaseMessage;
using common::MakeRef;
using common::Ref;
using namespace ryx::quarn;  // NOLINT

// Keeps printable ASCII except the backslash and writes every other byte as \xNN in lowercase hex.
// For example, a zero byte becomes \x00 and '\' becomes \x5c, so an escaped byte can never be
// confused with the same four characters in the input. The 8-byte buffer holds the four characters
// plus the terminator.
std::string Printable(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

namespace {

// Strings are escaped through Printable, so zero bytes and control characters in a member show up
// as \xNN in the dump.
std::string Text(const std::string &s)
{
    return Printable(s);
}
std::string Text(bool b)
{
    return b ? "1" : "0";
}
// Widens every integral type to int64_t or uint64_t first, so one std::to_string overload serves
// all widths and signs. For example, an int32_t -1 prints "-1", a uint64_t maximum prints
// "18446744073709551615", and a uint8_t prints as a number.
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
std::string Text(T v)
{
    return std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
}
// A null id prints "null"; otherwise the bag id and inner id are joined by '/', e.g. 3/11.
std::string Text(const Ref<ShuffleBlobId> &id)
{
    return id ? Text(id->mBagId) + "/" + Text(id->mInnerId) : "null";
}
// Joins host, used and total with '/', with the host escaped; a null capacity prints "null".
std::string Text(const Ref<CapacityInfo> &cap)
{
    return cap ? Printable(cap->mHost) + "/" + Text(cap->mUsed) + "/" + Text(cap->mTotal) : "null";
}
// An item prints as offset+size, e.g. 8+10.
std::string Text(const SliceItem &item)
{
    return Text(item.offset) + "+" + Text(item.size);
}
// A null blob prints "null". Otherwise the id (through the id overload above), total size, blob
// size, state index, node id, flags and the escaped bm id are joined by '/'.
std::string Text(const Ref<ShuffleBlob> &blob)
{
    if (!blob) {
        return "null";
    }
    return Text(blob->mId) + "/" + Text(blob->GetTotalSize()) + "/" + Text(blob->GetBlobSize()) + "/" +
           Text(blob->GetBlobStateIndex()) + "/" + Text(blob->GetNodeId()) + "/" + Text(blob->GetFlags()) + "/" +
           Printable(blob->BmId());
}
// A map entry prints as key=value with both sides escaped. The key must be const std::string, as
// in a std::map<std::string, std::string> element.
std::string Text(const std::pair<const std::string, std::string> &entry)
{
    return Printable(entry.first) + "=" + Printable(entry.second);
}

// The decltype in the return type enables this only for types with begin(). A std::string also has
// begin(), but the non-template string overload is the better match, so strings are never listed
// character by character. Elements are joined by commas inside brackets: {37, 69} gives [37,69],
// and an empty container gives [].
template <typename C>
auto Text(const C &items) -> decltype(items.begin(), std::string())
{
    std::string out;
    for (const auto &item : items) {
        out += (out.empty() ? "" : ",") + Text(item);
    }
    return "[" + out + "]";
}

// Turns each argument into one string with its matching Text overload. A braced list evaluates its
// elements left to right, so the strings follow the order in which the DUMP arguments are written.
template <typename... T>
std::vector<std::string> Fields(const T &...values)
{
    return {Text(values)...};
}

// Returns a default-constructed message of class M as a Ref<BaseMessage>; every case uses it as
// its fifth entry.
template <typename M>
Ref<BaseMessage> Fresh()
{
    return Ref<BaseMessage>(MakeRef<M>());
}

// A message of class M made with the given constructor arguments.
template <typename M, typename... A>
std::function<Ref<BaseMessage>()> Construct(A... args)
{
    // The arguments are captured by value, so each call builds a new message from the same copies.
    // Callers spell strings as std::string and sizes as uint64_t{...} so that A deduces those
    // types rather than a char pointer or int.
    return [=] { return Ref<BaseMessage>(MakeRef<M>(args...)); };
}

// A filled message of class M: `fill` sets its members.
template <typename M, typename F>
std::function<Ref<BaseMessage>()> Make(F fill)
{
    // fill is copied into the closure and run on a new message at every call, so two calls never
    // share an instance.
    return [fill] {
        auto message = MakeRef<M>();
        fill(*message);
        return Ref<BaseMessage>(message);
    };
}

// Expands to a lambda that casts the BaseMessage to Class and renders the listed member
// expressions, which are written in terms of x. The cast is a static_cast and checks nothing, so a
// dump must only be given a message of the class it names.
#define DUMP(Class, ...)                      \
    [](BaseMessage &base) {                   \
        auto &x = static_cast<Class &>(base); \
        return Fields(__VA_ARGS__);           \
    }

// Sets every blob field to a fixed value. Only the blob size depends on the bag id (1000 + bagId),
// so blobs of different bags differ in more than their ids.
Ref<ShuffleBlob> MakeBlob(uint32_t bagId, uint64_t innerId, const std::string &bmId)
{
    auto blob = MakeRef<ShuffleBlob>();
    blob->SetId(MakeRef<ShuffleBlobId>(bagId, innerId));
    blob->SetTotalSize(2097152);
    blob->SetBlobSize(1000 + bagId);
    blob->SetBlobStateIndex(37);
    blob->SetNodeId(5);
    blob->SetFlags(0x81);
    blob->SetBmId(bmId);
    return blob;
}

// Returns the serialized bytes of a MakeBlob blob whose bm id is "bm-" plus the inner id, copied
// out with an explicit length. These become the value strings of the ShuffleBlobListAndTaskInfo
// case.
std::string BlobBytes(uint32_t bagId, uint64_t innerId)
{
    auto blob = MakeBlob(bagId, innerId, "bm-" + std::to_string(innerId));
    blob->Serialize();
    return std::string(reinterpret_cast<const char *>(blob->SerializedData()), blob->SerializedDataSize());
}

// 64 bytes: the 7 characters of "bm-0001" followed by 57 zero bytes. Joining two std::string
// objects keeps the zeros, which a single literal read as a C string would cut off. Printable
// renders each zero as \x00.
const std::string kBmId64 = std::string("bm-0001") + std::string(57, '\0');
// Schema paths shared by the cases below, one per schema file; each case's second entry names the
// file its root table comes from.
const std::string kBlobSchema = "quarn/message/shuffle/shuffle_blob.fbs";
const std::string kLocalSchema = "quarn/message/shuffle/shuffle_local_blob.fbs";
const std::string kBagSchema = "quarn/message/shuffle/shuffle_bag.fbs";
const std::string kStageSchema = "quarn/message/shuffle/shuffle_stage.fbs";
const std::string kTaskSchema = "quarn/message/shuffle/task_attempt_status.fbs";
const std::string kAppSchema = "quarn/message/shuffle/shuffle_application.fbs";
const std::string kGatherSchema = "quarn/message/shuffle/shuffle_gather.fbs";
const std::string kClusterSchema = "quarn/message/quarn_message.fbs";
const std::string kNodeSchema = "quarn/message/big_memory.fbs";
const std::string kBroadcastVarSchema = "quarn/message/broadcast/broadcast_var.fbs";
const std::string kBroadcastBlockSchema = "quarn/message/broadcast/broadcast_block.fbs";

// A case whose name contains "/" reuses the class of the case before it, to cover defaults, zeros
// or a different flag. Dumps shared by such pairs are bound to a variable so both render the same
// members in the same order.
std::vector<MessageCase> BuildCases()
{
    std::vector<MessageCase> cases;
    auto heartBeatDump = DUMP(common::HeartBeatMessage, x.mNs, x.mProcessType, x.mProcessName, x.mContent, x.mFlag);
    // All five fields are set, including 255 in the u8 slot 1 and true, which is stored as 1. Here
    // each triple's last number equals that member's position in the dump: ns 0, processName 2,
    // content 3.
    cases.push_back({"HeartBeatMessage",
                     "common/message/heart_beat_message.fbs",
                     "ryx.common.THeartBeatMessage",
                     Construct<common::HeartBeatMessage>(std::string("app_1"), uint8_t{255}, std::string("exec-1"),
                                                         std::string("content"), true),
                     Fresh<common::HeartBeatMessage>,
                     heartBeatDump,
                     {{0, "str", "str:app_1"},
                      {1, "u8", "u8:255"},
                      {2, "str", "str:exec-1"},
                      {3, "str", "str:content"},
                      {4, "u8", "u8:1"}},
                     {{0, "(ns)", 0}, {2, "(processName)", 2}, {3, "(content)", 3}}});
    // Left as constructed: the three strings must be stored empty ("str:"), while both u8 fields
    // must be absent ("-"). Empty strings are therefore written, but the byte fields are left out.
    cases.push_back({"HeartBeatMessage/defaults",
                     "common/message/heart_beat_message.fbs",
                     "ryx.common.THeartBeatMessage",
                     Make<common::HeartBeatMessage>([](auto &) {}),
                     Fresh<common::HeartBeatMessage>,
                     heartBeatDump,
                     {{0, "str", "str:"}, {1, "u8", "-"}, {2, "str", "str:"}, {3, "str", "str:"}, {4, "u8", "-"}},
                     {}});

    auto nodeIdDump = DUMP(NodeIdResponse, x.mNodeId, x.mIsMfNode);
    // A fresh NodeIdResponse must store -1 in field 0, so its initial node id is written out; the
    // u8 flag stays absent.
    cases.push_back({"NodeIdResponse/defaults",
                     kNodeSchema,
                     "ryx.quarn.TNodeIdRequest",
                     Make<NodeIdResponse>([](auto &) {}),
                     Fresh<NodeIdResponse>,
                     nodeIdDump,
                     {{0, "i32", "i32:-1"}, {1, "u8", "-"}},
                     {}});
    // A node id of 0 must leave field 0 out of the buffer ("-"), unlike the -1 of the case above,
    // while the flag set to true reads 1.
    cases.push_back({"NodeIdResponse/zero",
                     kNodeSchema,
                     "ryx.quarn.TNodeIdRequest",
                     Make<NodeIdResponse>([](auto &m) {
                         m.mNodeId = 0;
                         m.mIsMfNode = true;
                     }),
                     Fresh<NodeIdResponse>,
                     nodeIdDump,
                     {{0, "i32", "-"}, {1, "u8", "u8:1"}},
                     {}});
    // Host name and node id are both set, and both must be stored with their exact values.
    cases.push_back({"NodeInformation",
                     kNodeSchema,
                     "ryx.quarn.TNodeInfo",
                     Make<NodeInformation>([](auto &m) {
                         m.mHostName = "node-7";
                         m.mNodeId = 12;
                     }),
                     Fresh<NodeInformation>,
                     DUMP(NodeInformation, x.mHostName, x.mNodeId),
                     {{0, "str", "str:node-7"}, {1, "i32", "i32:12"}},
                     {{0, "(hostName)", 0}}});
    // A single string member, stored in field 0.
    cases.push_back({"MetaLeaderInformation",
                     "quarn/message/shuffle/meta_leader_info.fbs",
                     "ryx.quarn.TMetaLeaderInfo",
                     Make<MetaLeaderInformation>([](auto &m) { m.mMetaLeaderInfo = "meta"; }),
                     Fresh<MetaLeaderInformation>,
                     DUMP(MetaLeaderInformation, x.mMetaLeaderInfo),
                     {{0, "str", "str:meta"}},
                     {{0, "(metaLeaderInfo)", 0}}});

    auto getDump = DUMP(LocalBlobGetRequest, x.mNs, x.mTaskId, x.mSize, x.mPartitionNum, x.mAggregateType, x.mToken);
    // The size (1 << 32) + 5 = 4294967301 needs the upper 32 bits, so a value cut to 32 bits would
    // read 5 instead.
    cases.push_back({"LocalBlobGetRequest",
                     kLocalSchema,
                     "ryx.quarn.TLocalBlobGetRequest",
                     Construct<LocalBlobGetRequest>(std::string("app1"), std::string("t_1"), uint64_t{(1ULL << 32) + 5},
                                                    16u, 1u, std::string("tok")),
                     Fresh<LocalBlobGetRequest>,
                     getDump,
                     {{0, "str", "str:app1"},
                      {1, "str", "str:t_1"},
                      {2, "u64", "u64:4294967301"},
                      {3, "u32", "u32:16"},
                      {4, "u32", "u32:1"},
                      {5, "str", "str:tok"}},
                     {{0, "(ns)", 0}, {1, "(taskId)", 1}, {5, "(token)", 5}}});
    // A zero size, partition count and aggregate type must all be absent, while the empty token is
    // still stored as "str:".
    cases.push_back(
        {"LocalBlobGetRequest/zero",
         kLocalSchema,
         "ryx.quarn.TLocalBlobGetRequest",
         Construct<LocalBlobGetRequest>(std::string("app1"), std::string("t_1"), uint64_t{0}, 0u, 0u, std::string()),
         Fresh<LocalBlobGetRequest>,
         getDump,
         {{2, "u64", "-"}, {3, "u32", "-"}, {4, "u32", "-"}, {5, "str", "str:"}},
         {}});
    // The 64-byte bm id with its trailing zeros must come back whole; the expected reading is
    // "str:" plus all 64 bytes. mTimeCount is never set, yet field 7 must hold an empty string.
    cases.push_back({"LocalBlob",
                     kLocalSchema,
                     "ryx.quarn.TLocalBlob",
                     Make<LocalBlob>([](auto &m) {
                         m.mBlobId = 99;
                         m.mCapacity = 4096;
                         m.mPartitionNum = 8;
                         m.mAggregateType = 1;
                         m.mTaskId = "t_1";
                         m.mBmId = kBmId64;
                         m.mNs = "app1";
                     }),
                     Fresh<LocalBlob>,
                     DUMP(LocalBlob, x.mBlobId, x.mTaskId, x.mCapacity, x.mPartitionNum, x.mAggregateType, x.mBmId,
                          x.mNs, x.mTimeCount),
                     {{0, "u64", "u64:99"},
                      {1, "str", "str:t_1"},
                      {2, "u32", "u32:4096"},
                      {3, "u32", "u32:8"},
                      {4, "u8", "u8:1"},
                      {5, "str", "str:" + kBmId64},
                      {6, "str", "str:app1"},
                      {7, "str", "str:"}},
                     {{1, "(taskId)", 1}, {5, "(bmId)", 5}, {6, "(ns)", 6}, {7, "(timeCount)", 7}}});
    auto commitDump = DUMP(LocalBlobCommitRequest, x.mNs, x.mBlobId, x.mFlag, x.mMapId, x.mTaskId, x.mStageAttempt,
                           x.mStageId, x.mToken, x.mCompressed);
    // Each of the nine fields gets a distinct value, so two fields swapped by id would show in the
    // readings. Compressed true is stored as 1 in field 8.
    cases.push_back({"LocalBlobCommitRequest",
                     kLocalSchema,
                     "ryx.quarn.TLocalBlobCommitRequest",
                     Construct<LocalBlobCommitRequest>(std::string("app1"), uint64_t{77}, 3u, 4u, 5u, uint8_t{2}, 6u,
                                                       std::string("tok"), true),
                     Fresh<LocalBlobCommitRequest>,
                     commitDump,
                     {{0, "str", "str:app1"},
                      {1, "u64", "u64:77"},
                      {2, "u32", "u32:3"},
                      {3, "u32", "u32:4"},
                      {4, "u32", "u32:5"},
                      {5, "u8", "u8:2"},
                      {6, "u32", "u32:6"},
                      {7, "str", "str:tok"},
                      {8, "u8", "u8:1"}},
                     {{0, "(ns)", 0}, {7, "(token)", 7}}});
    // Only mCompressed is set, to false: the blob id in field 1 and the flag in field 8 must both
    // be absent.
    cases.push_back({"LocalBlobCommitRequest/uncompressed",
                     kLocalSchema,
                     "ryx.quarn.TLocalBlobCommitRequest",
                     Make<LocalBlobCommitRequest>([](auto &m) { m.mCompressed = false; }),
                     Fresh<LocalBlobCommitRequest>,
                     commitDump,
                     {{1, "u64", "-"}, {8, "u8", "-"}},
                     {}});
    // Nothing is set, yet field 0 must hold "na", the time count a fresh response carries.
    cases.push_back({"LocalBlobCommitResponse",
                     kLocalSchema,
                     "ryx.quarn.TLocalBlobCommitResponse",
                     Make<LocalBlobCommitResponse>([](auto &) {}),
                     Fresh<LocalBlobCommitResponse>,
                     DUMP(LocalBlobCommitResponse, x.mTimeCount),
                     {{0, "str", "str:na"}},
                     {{0, "(timeCount)", 0}}});

    auto idDump = DUMP(ShuffleBlobId, x.mBagId, x.mInnerId);
    // UINT64_MAX in the inner id shows that all 64 bits come through; field 1 must read
    // 18446744073709551615.
    cases.push_back({"ShuffleBlobId",
                     kBlobSchema,
                     "ryx.quarn.TShuffleBlobId",
                     Construct<ShuffleBlobId>(1u, uint64_t{UINT64_MAX}),
                     Fresh<ShuffleBlobId>,
                     idDump,
                     {{0, "u32", "u32:1"}, {1, "u64", "u64:18446744073709551615"}},
                     {}});
    // A fresh id stores neither field.
    cases.push_back({"ShuffleBlobId/zero",
                     kBlobSchema,
                     "ryx.quarn.TShuffleBlobId",
                     Make<ShuffleBlobId>([](auto &) {}),
                     Fresh<ShuffleBlobId>,
                     idDump,
                     {{0, "u32", "-"}, {1, "u64", "-"}},
                     {}});
    // Only the number of id tables is read raw ("tabv:2"); their contents appear only in the dump.
    cases.push_back({"ShuffleBlobIdList",
                     kBlobSchema,
                     "ryx.quarn.TShuffleBlobIdList",
                     Make<ShuffleBlobIdList>([](auto &m) {
                         m.mNs = "Spark_app1_3";
                         m.mBlobIdList = {MakeRef<ShuffleBlobId>(1, 7), MakeRef<ShuffleBlobId>(2, 9)};
                     }),
                     Fresh<ShuffleBlobIdList>,
                     DUMP(ShuffleBlobIdList, x.mNs, x.mBlobIdList),
                     {{0, "str", "str:Spark_app1_3"}, {1, "tabv", "tabv:2"}},
                     {{0, "(ns)", 0}, {1, "(blobIdList)", 1}}});
    // The values are whole serialized blobs and have no raw reading; the triple for field 3 points
    // at dump position 4. mRemovedNodeId {7, 3, 3} must be stored as 3,7, ascending and with the
    // repeated 3 once. mStageCompleted false leaves field 4 absent.
    cases.push_back({"ShuffleBlobListAndTaskInfo",
                     kBlobSchema,
                     "ryx.quarn.TShuffleBlobListWithMapTaskInfo",
                     Make<ShuffleBlobListAndTaskInfo>([](auto &m) {
                         m.mFlag = 8;
                         m.mNs = "Spark_app1_3_0_0";
                         m.mKeyList = {"k1", "k2"};
                         m.mValueList = {BlobBytes(1, 7), BlobBytes(1, 8)};
                         m.mStageCompleted = false;
                         m.mRemovedNodeId = {7, 3, 3};
                         m.mTimeCount = "tc";
                     }),
                     Fresh<ShuffleBlobListAndTaskInfo>,
                     DUMP(ShuffleBlobListAndTaskInfo, x.mFlag, x.mNs, x.mStageCompleted, x.mKeyList, x.mValueList,
                          x.mRemovedNodeId, x.mTimeCount),
                     {{0, "u32", "u32:8"},
                      {1, "str", "str:Spark_app1_3_0_0"},
                      {2, "strv", "strv:k1|k2"},
                      {4, "u8", "-"},
                      {5, "u16v", "u16v:3,7"},
                      {6, "str", "str:tc"}},
                     {{1, "(ns)", 1},
                      {2, "(keyList)", 3},
                      {3, "(valueList)", 4},
                      {5, "(removedNodeId)", 5},
                      {6, "(timeCount)", 6}}});
    // mSize is (1 << 32) + 1 = 4294967297. Field 0 holds ns and field 1 the bag name, the reverse
    // of the dump, which lists the bag name first; the triples {1, ..., 0} and {0, ..., 1} carry
    // that swap.
    cases.push_back({"BlobCreateRequest",
                     kBlobSchema,
                     "ryx.quarn.TBlobCreateRequest",
                     Make<BlobCreateRequest>([](auto &m) {
                         m.mNs = "app1";
                         m.mBagName = "recv_1";
                         m.mSize = (1ULL << 32) + 1;
                         m.mFlags = 5;
                         m.mToken = "tok";
                     }),
                     Fresh<BlobCreateRequest>,
                     DUMP(BlobCreateRequest, x.mBagName, x.mNs, x.mSize, x.mFlags, x.mToken),
                     {{0, "str", "str:app1"},
                      {1, "str", "str:recv_1"},
                      {2, "u64", "u64:4294967297"},
                      {3, "u16", "u16:5"},
                      {4, "str", "str:tok"}},
                     {{1, "(bagName)", 0}, {0, "(ns)", 1}, {4, "(token)", 4}}});
    // The id list comes first, at field 0, and only its length is read raw.
    cases.push_back({"BlobBatchDeleteRequest",
                     kBlobSchema,
                     "ryx.quarn.TBlobBatchDeleteRequest",
                     Make<BlobBatchDeleteRequest>([](auto &m) {
                         m.mBlobIdList = {MakeRef<ShuffleBlobId>(1, 7), MakeRef<ShuffleBlobId>(1, 9)};
                         m.mNs = "app1";
                         m.mFlags = 5;
                         m.mToken = "tok";
                     }),
                     Fresh<BlobBatchDeleteRequest>,
                     DUMP(BlobBatchDeleteRequest, x.mBlobIdList, x.mNs, x.mFlags, x.mToken),
                     {{0, "tabv", "tabv:2"}, {1, "str", "str:app1"}, {2, "u16", "u16:5"}, {3, "str", "str:tok"}},
                     {{0, "(blobIdList)", 0}, {1, "(ns)", 1}, {3, "(token)", 3}}});
    auto listBagDump = DUMP(BlobListBagRequest, x.mBagName, x.mMarkReading, x.mReaderId);
    // Mark-reading true and reader 42 must be stored in fields 1 and 2.
    cases.push_back({"BlobListBagRequest",
                     kBlobSchema,
                     "ryx.quarn.TBlobListBagRequest",
                     Make<BlobListBagRequest>([](auto &m) {
                         m.mBagName = "Spark_app1_3";
                         m.mMarkReading = true;
                         m.mReaderId = 42;
                     }),
                     Fresh<BlobListBagRequest>,
                     listBagDump,
                     {{0, "str", "str:Spark_app1_3"}, {1, "u8", "u8:1"}, {2, "u32", "u32:42"}},
                     {{0, "(bagName)", 0}}});
    // With only the bag name set, fields 1 and 2 must both be absent, so neither a false flag nor
    // a zero reader id is written.
    cases.push_back({"BlobListBagRequest/listOnly",
                     kBlobSchema,
                     "ryx.quarn.TBlobListBagRequest",
                     Make<BlobListBagRequest>([](auto &m) { m.mBagName = "b"; }),
                     Fresh<BlobListBagRequest>,
                     listBagDump,
                     {{1, "u8", "-"}, {2, "u32", "-"}},
                     {}});
    // Only the presence of the nested id table is read ("tab"); its contents show only in the
    // dump.
    cases.push_back({"BlobRequest",
                     kBlobSchema,
                     "ryx.quarn.TBlobRequest",
                     Make<BlobRequest>([](auto &m) {
                         m.mBlobId = MakeRef<ShuffleBlobId>(3, 11);
                         m.mNs = "app1";
                         m.mFlags = 2;
                     }),
                     Fresh<BlobRequest>,
                     DUMP(BlobRequest, x.mBlobId, x.mNs, x.mFlags),
                     {{0, "tab", "tab"}, {1, "str", "str:app1"}, {2, "u16", "u16:2"}},
                     {{0, "(blobId)", 0}, {1, "(ns)", 1}}});
    // The start index 24999998 needs more than 16 bits, and the time count must keep its leading
    // space.
    cases.push_back(
        {"ShuffleBlobStateIndexList",
         kBlobSchema,
         "ryx.quarn.TShuffleBlobStateIndexList",
         Make<ShuffleBlobStateIndexList>([](auto &m) {
             m.mBlobIndexGroup = 3;
             m.mBlobIndexStart = 24999998;
             m.mBlobIndexCount = 4;
             m.mTimeCount = " m_des 5";
         }),
         Fresh<ShuffleBlobStateIndexList>,
         DUMP(ShuffleBlobStateIndexList, x.mBlobIndexGroup, x.mBlobIndexStart, x.mBlobIndexCount, x.mTimeCount),
         {{0, "u8", "u8:3"}, {1, "u32", "u32:24999998"}, {2, "u32", "u32:4"}, {3, "str", "str: m_des 5"}},
         {{3, "(timeCount)", 3}}});
    // CAS mode 1 and the index list 37,69 are stored as a u8 and a u32 vector.
    cases.push_back({"ShuffleBlobStateIndexCASList",
                     kBlobSchema,
                     "ryx.quarn.TShuffleBlobStateIndexCASList",
                     Make<ShuffleBlobStateIndexCASList>([](auto &m) {
                         m.mNs = "app1";
                         m.mCasMode = 1;
                         m.mBlobIndex = {37, 69};
                     }),
                     Fresh<ShuffleBlobStateIndexCASList>,
                     DUMP(ShuffleBlobStateIndexCASList, x.mNs, x.mCasMode, x.mBlobIndex),
                     {{0, "str", "str:app1"}, {1, "u8", "u8:1"}, {2, "u32v", "u32v:37,69"}},
                     {{0, "(ns)", 0}, {2, "(blobIndex)", 2}}});
    // A zero inside a u8 vector is stored like any other element, so the reading is "u8v:1,0,1".
    cases.push_back({"ShuffleBlobStateIndexCASResultList",
                     kBlobSchema,
                     "ryx.quarn.TShuffleBlobStateIndexCASResultList",
                     Make<ShuffleBlobStateIndexCASResultList>([](auto &m) {
                         m.mBlobStates = {1, 0, 1};
                     }),
                     Fresh<ShuffleBlobStateIndexCASResultList>,
                     DUMP(ShuffleBlobStateIndexCASResultList, x.mBlobStates),
                     {{0, "u8v", "u8v:1,0,1"}},
                     {{0, "(blobStates)", 0}}});
    // Reader id 9 and the index vector 5,6 are stored next to the bag name.
    cases.push_back({"BlobListCasRequest",
                     kBlobSchema,
                     "ryx.quarn.TBlobListCasRequest",
                     Make<BlobListCasRequest>([](auto &m) {
                         m.mBagName = "Spark_app1_3";
                         m.mReaderId = 9;
                         m.mBlobIndexes = {5, 6};
                     }),
                     Fresh<BlobListCasRequest>,
                     DUMP(BlobListCasRequest, x.mBagName, x.mReaderId, x.mBlobIndexes),
                     {{0, "str", "str:Spark_app1_3"}, {1, "u32", "u32:9"}, {2, "u32v", "u32v:5,6"}},
                     {{0, "(bagName)", 0}, {2, "(blobIndexes)", 2}}});

    // A priority of -1 must come back as a signed i32 -1.
    cases.push_back({"ShuffleBagBatch",
                     kBagSchema,
                     "ryx.quarn.TShuffleBagBatch",
                     Make<ShuffleBagBatch>([](auto &m) {
                         m.mPartitionNum = 16;
                         m.mPriority = -1;
                         m.mFlags = 3;
                         m.mPartName = "Spark_app1_3_0_0";
                         m.mNs = "app1";
                     }),
                     Fresh<ShuffleBagBatch>,
                     DUMP(ShuffleBagBatch, x.mPartitionNum, x.mPriority, x.mFlags, x.mPartName, x.mNs),
                     {{0, "u32", "u32:16"},
                      {1, "i32", "i32:-1"},
                      {2, "u32", "u32:3"},
                      {3, "str", "str:Spark_app1_3_0_0"},
                      {4, "str", "str:app1"}},
                     {{3, "(partName)", 3}, {4, "(ns)", 4}}});
    // mStageId and the size of mStageAttempts appear in the dump but have no raw reading;
    // mReserved 7 is stored as a u16.
    cases.push_back({"ShuffleBagIdEntry",
                     kBagSchema,
                     "ryx.quarn.TBagIdEntry",
                     Make<ShuffleBagIdEntry>([](auto &m) {
                         m.mNs = "app1";
                         m.mBagPrefix = "p";
                         m.mStartBagId = 100;
                         m.mBagCount = 16;
                         m.mReserved = 7;
                     }),
                     Fresh<ShuffleBagIdEntry>,
                     DUMP(ShuffleBagIdEntry, x.mNs, x.mBagPrefix, x.mStartBagId, x.mBagCount, x.mReserved, x.mStageId,
                          x.mStageAttempts.size()),
                     {{0, "str", "str:app1"},
                      {1, "str", "str:p"},
                      {2, "u32", "u32:100"},
                      {3, "u32", "u32:16"},
                      {4, "u16", "u16:7"}},
                     {{0, "(ns)", 0}, {1, "(bagPrefix)", 1}}});
    // Stage attempt 2 is stored as a u8 in field 3.
    cases.push_back({"ShuffleBagInfoGetRequest",
                     kBagSchema,
                     "ryx.quarn.TShuffleBagInfoGetRequest",
                     Make<ShuffleBagInfoGetRequest>([](auto &m) {
                         m.mNs = "app1";
                         m.mName = "p";
                         m.mStageId = 5;
                         m.mStageAttempt = 2;
                     }),
                     Fresh<ShuffleBagInfoGetRequest>,
                     DUMP(ShuffleBagInfoGetRequest, x.mNs, x.mName, x.mStageId, x.mStageAttempt),
                     {{0, "str", "str:app1"}, {1, "str", "str:p"}, {2, "u32", "u32:5"}, {3, "u8", "u8:2"}},
                     {{0, "(ns)", 0}, {1, "(name)", 1}}});
    // The list of prefixes to clean is a string vector read as "a|b".
    cases.push_back(
        {"ShuffleBagIdList",
         kBagSchema,
         "ryx.quarn.TBagIdList",
         Make<ShuffleBagIdList>([](auto &m) {
             m.mStartBagId = 100;
             m.mBagCount = 16;
             m.mBagNamePrefix = "p";
             m.mBagNamePrefixToBeCleanedList = {"a", "b"};
         }),
         Fresh<ShuffleBagIdList>,
         DUMP(ShuffleBagIdList, x.mStartBagId, x.mBagCount, x.mBagNamePrefix, x.mBagNamePrefixToBeCleanedList),
         {{0, "u32", "u32:100"}, {1, "u32", "u32:16"}, {2, "str", "str:p"}, {3, "strv", "strv:a|b"}},
         {{2, "(bagNamePrefix)", 2}, {3, "(bagNamePrefixToBeCleanedList)", 3}}});
    // Bag id 7 is a u64, followed by three u32 reserved values 1, 2 and 3.
    cases.push_back({"ShuffleBag",
                     kBagSchema,
                     "ryx.quarn.TShuffleBag",
                     Make<ShuffleBag>([](auto &m) {
                         m.mBagId = 7;
                         m.mReserved1 = 1;
                         m.mReserved2 = 2;
                         m.mReserved3 = 3;
                         m.mName = "bag";
                         m.mNs = "app1";
                     }),
                     Fresh<ShuffleBag>,
                     DUMP(ShuffleBag, x.mBagId, x.mReserved1, x.mReserved2, x.mReserved3, x.mName, x.mNs),
                     {{0, "u64", "u64:7"},
                      {1, "u32", "u32:1"},
                      {2, "u32", "u32:2"},
                      {3, "u32", "u32:3"},
                      {4, "str", "str:bag"},
                      {5, "str", "str:app1"}},
                     {{4, "(name)", 4}, {5, "(ns)", 5}}});

    // Built through the constructor, taking app id, stage 4 and shuffle 2.
    cases.push_back({"ShuffleStage",
                     kStageSchema,
                     "ryx.quarn.TShuffleStage",
                     Construct<ShuffleStage>(std::string("app1"), 4u, 2u),
                     Fresh<ShuffleStage>,
                     DUMP(ShuffleStage, x.mAppId, x.mStageId, x.mShuffleId),
                     {{0, "str", "str:app1"}, {1, "u32", "u32:4"}, {2, "u32", "u32:2"}},
                     {{0, "(appId)", 0}}});
    // The children vector 1,2,3, and a clean flag stored as 1.
    cases.push_back({"ShuffleStagesCompletedInfo",
                     kStageSchema,
                     "ryx.quarn.TShuffleStageDAG",
                     Make<ShuffleStagesCompletedInfo>([](auto &m) {
                         m.mAppId = "app1";
                         m.mChildren = {1, 2, 3};
                         m.mCleanFlag = true;
                         m.mCleanCount = 5;
                         m.mCleanKey = 6;
                     }),
                     Fresh<ShuffleStagesCompletedInfo>,
                     DUMP(ShuffleStagesCompletedInfo, x.mAppId, x.mChildren, x.mCleanFlag, x.mCleanCount, x.mCleanKey),
                     {{0, "str", "str:app1"},
                      {1, "u32v", "u32v:1,2,3"},
                      {2, "u8", "u8:1"},
                      {3, "u32", "u32:5"},
                      {4, "u32", "u32:6"}},
                     {{0, "(appId)", 0}, {1, "(children)", 1}}});
    // A single u32 vector holding 3,4.
    cases.push_back({"ShuffleIdList",
                     kStageSchema,
                     "ryx.quarn.TShuffleIdList",
                     Make<ShuffleIdList>([](auto &m) {
                         m.mIds = {3, 4};
                     }),
                     Fresh<ShuffleIdList>,
                     DUMP(ShuffleIdList, x.mIds),
                     {{0, "u32v", "u32v:3,4"}},
                     {{0, "(ids)", 0}}});
    // 258 cast to uint8_t is 2 (258 - 256), and field 7 must hold that 2. The node id 65537 needs
    // more than 16 bits and is read as a u32.
    cases.push_back({"MapTaskStatus",
                     kTaskSchema,
                     "ryx.quarn.TMapTaskStatus",
                     Make<MapTaskStatus>([](auto &m) {
                         m.mAppId = "app1";
                         m.mExecutorId = 1;
                         m.mShuffleId = 2;
                         m.mStageId = 3;
                         m.mMapId = 4;
                         m.mTaskId = 5;
                         m.mAttemptStatus = static_cast<uint8_t>(258);
                         m.mNodeId = 65537;
                     }),
                     Fresh<MapTaskStatus>,
                     DUMP(MapTaskStatus, x.mAppId, x.mNodeId, x.mExecutorId, x.mShuffleId, x.mStageId, x.mMapId,
                          x.mTaskId, x.mAttemptStatus),
                     {{0, "str", "str:app1"},
                      {1, "u32", "u32:65537"},
                      {2, "u32", "u32:1"},
                      {3, "u32", "u32:2"},
                      {4, "u32", "u32:3"},
                      {5, "u32", "u32:4"},
                      {6, "u32", "u32:5"},
                      {7, "u8", "u8:2"}},
                     {{0, "(appId)", 0}}});
    // Built by copying values from a MapTaskStatus, so the factory is a plain lambda rather than
    // Construct or Make. The readings cover six fields, starting with a u16 in field 0 and ending
    // with the attempt status 1 in u8 field 5.
    cases.push_back(
        {"TaskAttemptStatus",
         kTaskSchema,
         "ryx.quarn.TTaskAttemptStatus",
         [] {
             MapTaskStatus status;
             status.mExecutorId = 1;
             status.mStageId = 3;
             status.mMapId = 4;
             status.mTaskId = 5;
             status.mAttemptStatus = 1;
             status.mNodeId = 65537;
             return Ref<BaseMessage>(MakeRef<TaskAttemptStatus>(status));
         },
         Fresh<TaskAttemptStatus>,
         DUMP(TaskAttemptStatus, x.mExecutorId, x.mStageId, x.mMapId, x.mTaskId, x.mAttemptStatus, x.mNodeId),
         {{0, "u16", "u16:1"},
          {1, "u32", "u32:1"},
          {2, "u32", "u32:3"},
          {3, "u32", "u32:4"},
          {4, "u32", "u32:5"},
          {5, "u8", "u8:1"}},
         {}});

    // Only the app id is set; field 1 must be absent.
    cases.push_back({"ShuffleApplication",
                     kAppSchema,
                     "ryx.quarn.TShuffleApplication",
                     Make<ShuffleApplication>([](auto &m) { m.mAppId = "app1"; }),
                     Fresh<ShuffleApplication>,
                     DUMP(ShuffleApplication, x.mAppId),
                     {{0, "str", "str:app1"}, {1, "str", "-"}},
                     {{0, "(appId)", 0}}});
    // An empty string in the middle of a vector is kept as an empty element, which gives "a||c".
    cases.push_back({"ShuffleApplicationIdList",
                     kAppSchema,
                     "ryx.quarn.TApplicationList",
                     Make<ShuffleApplicationIdList>([](auto &m) {
                         m.mAppIds = {"a", "", "c"};
                     }),
                     Fresh<ShuffleApplicationIdList>,
                     DUMP(ShuffleApplicationIdList, x.mAppIds),
                     {{0, "strv", "strv:a||c"}},
                     {{0, "(appIds)", 0}}});
    // An empty token is stored as an empty string ("str:"), not left out.
    cases.push_back({"ApplicationRegisterRequest",
                     kAppSchema,
                     "ryx.quarn.TApplicationRegister",
                     Construct<ApplicationRegisterRequest>(std::string("app1"), std::string(), true),
                     Fresh<ApplicationRegisterRequest>,
                     DUMP(ApplicationRegisterRequest, x.mNs, x.mToken, x.mFreeMemory),
                     {{0, "str", "str:app1"}, {1, "str", "str:"}, {2, "u8", "u8:1"}},
                     {{0, "(ns)", 0}, {1, "(token)", 1}}});
    // App id and stage 9; both are stored.
    cases.push_back({"StageInfo",
                     kAppSchema,
                     "ryx.quarn.TStageInfo",
                     Make<StageInfo>([](auto &m) {
                         m.mAppId = "app1";
                         m.mStageId = 9;
                     }),
                     Fresh<StageInfo>,
                     DUMP(StageInfo, x.mAppId, x.mStageId),
                     {{0, "str", "str:app1"}, {1, "u32", "u32:9"}},
                     {{0, "(appId)", 0}}});
    // Node id 65535 is the largest u16 value.
    cases.push_back({"WorkerRemovedNotification",
                     kAppSchema,
                     "ryx.quarn.TWorkerRemovedNotification",
                     Make<WorkerRemovedNotification>([](auto &m) {
                         m.mAppName = "app1";
                         m.mNodeId = 65535;
                     }),
                     Fresh<WorkerRemovedNotification>,
                     DUMP(WorkerRemovedNotification, x.mAppName, x.mNodeId),
                     {{0, "str", "str:app1"}, {1, "u16", "u16:65535"}},
                     {{0, "(appName)", 0}}});

    // The second host is 4 bytes with a zero inside. The expected text is built with an explicit
    // length of 12 (5 for "strv:", 2 for "h1", 1 for '|', 4 for the host) so the zero is not cut
    // off. mNs is unset and must be stored empty.
    cases.push_back({"HostMessage",
                     kClusterSchema,
                     "ryx.quarn.THostMessage",
                     Make<HostMessage>([](auto &m) {
                         m.mHosts = {"h1", std::string("h\0 2", 4)};
                     }),
                     Fresh<HostMessage>,
                     DUMP(HostMessage, x.mNs, x.mHosts),
                     {{0, "str", "str:"}, {1, "strv", std::string("strv:h1|h\0 2", 12)}},
                     {{0, "(ns)", 0}, {1, "(hosts)", 1}}});
    // Used = UINT64_MAX must come back in full, while a total of 0 leaves field 2 absent.
    cases.push_back({"CapacityInfo",
                     kClusterSchema,
                     "ryx.quarn.TCapacityInfo",
                     Construct<CapacityInfo>(std::string("h1"), uint64_t{UINT64_MAX}, uint64_t{0}),
                     Fresh<CapacityInfo>,
                     DUMP(CapacityInfo, x.mHost, x.mUsed, x.mTotal),
                     {{0, "str", "str:h1"}, {1, "u64", "u64:18446744073709551615"}, {2, "u64", "-"}},
                     {{0, "(instance->host())", 0}}});
    // Two capacity tables; only their count is read raw.
    cases.push_back({"ClusterCapacityMessage",
                     kClusterSchema,
                     "ryx.quarn.TClusterCapacityMessage",
                     Make<ClusterCapacityMessage>([](auto &m) {
                         m.mNs = "app1";
                         m.mCaps = {MakeRef<CapacityInfo>(std::string("h1"), uint64_t{1}, uint64_t{2}),
                                    MakeRef<CapacityInfo>(std::string("h2"), uint64_t{0}, uint64_t{5})};
                     }),
                     Fresh<ClusterCapacityMessage>,
                     DUMP(ClusterCapacityMessage, x.mNs, x.mCaps),
                     {{0, "str", "str:app1"}, {1, "tabv", "tabv:2"}},
                     {{0, "(ns)", 0}, {1, "(caps)", 1}}});
    // A negative value is stored as a signed i32.
    cases.push_back({"UsingTimeRequest",
                     kClusterSchema,
                     "ryx.quarn.TUsingTimeRequest",
                     Make<UsingTimeRequest>([](auto &m) { m.mValue = -5; }),
                     Fresh<UsingTimeRequest>,
                     DUMP(UsingTimeRequest, x.mValue),
                     {{0, "i32", "i32:-5"}},
                     {}});
    // A fresh value of 0 is absent.
    cases.push_back({"UsingTimeRequest/zero",
                     kClusterSchema,
                     "ryx.quarn.TUsingTimeRequest",
                     Make<UsingTimeRequest>([](auto &) {}),
                     Fresh<UsingTimeRequest>,
                     DUMP(UsingTimeRequest, x.mValue),
                     {{0, "i32", "-"}},
                     {}});
    // Three strings, one of them "n/a", each stored in its own field.
    cases.push_back({"TimeStamp",
                     kClusterSchema,
                     "ryx.quarn.TTimeStampRequest",
                     Make<TimeStamp>([](auto &m) {
                         m.mHandleTimeStamp = "n/a";
                         m.mKvTimeStamp = "kv";
                         m.mEngineTimeStamp = "e";
                     }),
                     Fresh<TimeStamp>,
                     DUMP(TimeStamp, x.mHandleTimeStamp, x.mKvTimeStamp, x.mEngineTimeStamp),
                     {{0, "str", "str:n/a"}, {1, "str", "str:kv"}, {2, "str", "str:e"}},
                     {{0, "(handleTimeStamp)", 0}, {1, "(kvTimeStamp)", 1}, {2, "(engineTimeStamp)", 2}}});

    // Three ordered entries are set, yet the readings expect two stored items; the first entry
    // ends where the second begins (8 + 10 = 18). mTotalSize 17 is stored as set, mIsInMemory
    // false leaves field 1 absent, and mBlobSize is neither read nor dumped.
    cases.push_back({"SliceGroup",
                     kGatherSchema,
                     "ryx.quarn.TSliceGroup",
                     Make<SliceGroup>([](auto &m) {
                         m.mBlobInnerId = 5;
                         m.mIsInMemory = false;
                         m.mBmId = "bm-5";
                         m.mBucketId = 9;
                         m.mBlobStateIndex = 37;
                         m.mBlobSize = 100;
                         m.mOrderSliceItems = {{8, 10}, {18, 5}, {30, 2}};
                         m.mTotalSize = 17;
                     }),
                     Fresh<SliceGroup>,
                     DUMP(SliceGroup, x.mBlobInnerId, x.mIsInMemory, x.mBmId, x.mBucketId, x.mTotalSize,
                          x.mBlobStateIndex, x.mSliceItems),
                     {{0, "u64", "u64:5"},
                      {1, "u8", "-"},
                      {2, "str", "str:bm-5"},
                      {3, "u64", "u64:9"},
                      {4, "u32", "u32:17"},
                      {5, "u32", "u32:37"},
                      {6, "tabv", "tabv:2"}},
                     {{2, "(bmId)", 2}, {6, "(sliceItems)", 6}}});
    // The task ids at field 3 pair with dump position 5. mFailedTaskIds stays empty and has no raw
    // reading.
    cases.push_back({"ShuffleGatherRequest",
                     kGatherSchema,
                     "ryx.quarn.TGatherRequest",
                     Make<ShuffleGatherRequest>([](auto &m) {
                         m.mAppId = "app1";
                         m.mShuffleId = 3;
                         m.mIsPartialMapIndex = true;
                         m.mTaskIds = {5, 6};
                         m.mPartitionStart = 1;
                         m.mPartitionEnd = 4;
                     }),
                     Fresh<ShuffleGatherRequest>,
                     DUMP(ShuffleGatherRequest, x.mAppId, x.mShuffleId, x.mIsPartialMapIndex, x.mPartitionStart,
                          x.mPartitionEnd, x.mTaskIds, x.mFailedTaskIds),
                     {{0, "str", "str:app1"},
                      {1, "u32", "u32:3"},
                      {2, "u8", "u8:1"},
                      {3, "u32v", "u32v:5,6"},
                      {4, "u32", "u32:1"},
                      {5, "u32", "u32:4"}},
                     {{0, "(appId)", 0}, {3, "(taskIds)", 5}}});
    // The second blob's bm id is 63 'x' characters; the blob list is rendered by the blob Text
    // overload in the dump.
    cases.push_back({"ShuffleGatherResponse",
                     kGatherSchema,
                     "ryx.quarn.TGatherResponse",
                     Make<ShuffleGatherResponse>([](auto &m) {
                         m.mShuffleBlobList = {MakeBlob(1, 7, "bm-7"), MakeBlob(2, 8, std::string(63, 'x'))};
                         m.mSliceGroupInMemory = {"g1"};
                         m.mSliceGroupInFile = {"g2", "g3"};
                     }),
                     Fresh<ShuffleGatherResponse>,
                     DUMP(ShuffleGatherResponse, x.mShuffleBlobList, x.mSliceGroupInMemory, x.mSliceGroupInFile),
                     {{0, "strv", ""}, {1, "strv", "strv:g1"}, {2, "strv", "strv:g2|g3"}},
                     {{0, "(blobList)", 0}, {1, "(gatherListInMemory)", 1}, {2, "(gatherListInFile)", 2}}});
    const std::string tuningSchema = "tuning/message/tuning_message.fbs";
    auto sqlDump = DUMP(tuning::TuningSqlMessage, x.mCommonInfo.field, x.mCommonInfo.appId, x.mCommonInfo.queryIdent,
                        x.mHistoryTreatment, x.mIsSuccess);
    // History treatment 255 fills the u8. All three common-info triples end in 0, unlike most
    // shuffle cases, where that number follows the dump position.
    cases.push_back(
        {"TuningSqlMessage",
         tuningSchema,
         "ryx.tuning.TTuningSqlMessage",
         Make<tuning::TuningSqlMessage>([](auto &m) {
             m.mCommonInfo = {"sql", "app_1", "q-7"};
             m.mHistoryTreatment = 255;
             m.mIsSuccess = true;
         }),
         Fresh<tuning::TuningSqlMessage>,
         sqlDump,
         {{0, "str", "str:sql"},
          {1, "str", "str:app_1"},
          {2, "str", "str:q-7"},
          {3, "u8", "u8:255"},
          {4, "u8", "u8:1"}},
         {{0, "(instance->field())", 0}, {1, "(instance->appId())", 0}, {2, "(instance->identification())", 0}}});
    // Defaults: the three strings are stored empty, and both u8 fields are absent.
    cases.push_back({"TuningSqlMessage/defaults",
                     tuningSchema,
                     "ryx.tuning.TTuningSqlMessage",
                     Make<tuning::TuningSqlMessage>([](auto &) {}),
                     Fresh<tuning::TuningSqlMessage>,
                     sqlDump,
                     {{0, "str", "str:"}, {1, "str", "str:"}, {2, "str", "str:"}, {3, "u8", "-"}, {4, "u8", "-"}},
                     {}});
    // The params are given as z, a, m, but the readings need keys a|m|z and values 1||26. Keys
    // come out sorted, each value stays with its key, and m's empty value is kept as an empty
    // element.
    cases.push_back({"InferIdentification",
                     tuningSchema,
                     "ryx.tuning.TInferIdentification",
                     Make<tuning::InferIdentification>([](auto &m) {
                         m.mInferInfo.field = "sql";
                         m.mInferInfo.appId = "app_1";
                         m.mInferInfo.queryIdent = "q-7";
                         m.mInferInfo.inferType = "partition";
                         m.mInferInfo.inferIdent = "stage.3";
                         m.mInferInfo.inferParams = {{"z", "26"}, {"a", "1"}, {"m", ""}};
                     }),
                     Fresh<tuning::InferIdentification>,
                     DUMP(tuning::InferIdentification, x.mInferInfo.field, x.mInferInfo.appId, x.mInferInfo.queryIdent,
                          x.mInferInfo.inferType, x.mInferInfo.inferIdent, x.mInferInfo.inferParams),
                     {{0, "str", "str:sql"},
                      {1, "str", "str:app_1"},
                      {2, "str", "str:q-7"},
                      {3, "str", "str:partition"},
                      {4, "str", "str:stage.3"},
                      {5, "strv", "strv:a|m|z"},
                      {6, "strv", "strv:1||26"}},
                     {{0, "(instance->field())", 0},
                      {1, "(instance->appId())", 0},
                      {2, "(instance->identification())", 0},
                      {3, "(instance->inferType())", 0},
                      {4, "(instance->inferIdent())", 0},
                      {5, "(instance->paramKey())", 0},
                      {6, "(instance->paramVal())", 0}}});
    // One entry becomes a one-element key vector and a one-element value vector.
    cases.push_back({"RegisterResult",
                     tuningSchema,
                     "ryx.tuning.TRegisterResult",
                     Make<tuning::RegisterResult>([](auto &m) {
                         m.mResult = {{"existHistory", "true"}};
                     }),
                     Fresh<tuning::RegisterResult>,
                     DUMP(tuning::RegisterResult, x.mResult),
                     {{0, "strv", "strv:existHistory"}, {1, "strv", "strv:true"}},
                     {{0, "(instance->keys())", 0}, {1, "(instance->values())", 0}}});
    // "b" sorts before "partitionNum", so the value "x" comes before "200".
    cases.push_back({"InferResult",
                     tuningSchema,
                     "ryx.tuning.TInferResult",
                     Make<tuning::InferResult>([](auto &m) {
                         m.mResult = {{"partitionNum", "200"}, {"b", "x"}};
                     }),
                     Fresh<tuning::InferResult>,
                     DUMP(tuning::InferResult, x.mResult),
                     {{0, "strv", "strv:b|partitionNum"}, {1, "strv", "strv:x|200"}},
                     {{0, "(instance->keys())", 0}, {1, "(instance->values())", 0}}});
    // An empty result still stores both vectors, with no elements.
    cases.push_back({"InferResult/empty",
                     tuningSchema,
                     "ryx.tuning.TInferResult",
                     Make<tuning::InferResult>([](auto &) {}),
                     Fresh<tuning::InferResult>,
                     DUMP(tuning::InferResult, x.mResult),
                     {{0, "strv", "strv:"}, {1, "strv", "strv:"}},
                     {}});
    // The metrics ident "a;b.c" is stored verbatim; "bytes" sorts before "rows", so 4096 comes
    // before 10.
    cases.push_back({"TuningMetrics",
                     "tuning/message/tuning_metrics.fbs",
                     "ryx.tuning.TTuningMetrics",
                     Make<tuning::TuningMetrics>([](auto &m) {
                         m.mMetricsInfo.field = "sql";
                         m.mMetricsInfo.appId = "app_1";
                         m.mMetricsInfo.queryIdent = "q-7";
                         m.mMetricsInfo.metricsType = "stage";
                         m.mMetricsInfo.metricsIdent = "a;b.c";
                         m.mMetricsInfo.metrics = {{"rows", "10"}, {"bytes", "4096"}};
                     }),
                     Fresh<tuning::TuningMetrics>,
                     DUMP(tuning::TuningMetrics, x.mMetricsInfo.field, x.mMetricsInfo.appId, x.mMetricsInfo.queryIdent,
                          x.mMetricsInfo.metricsType, x.mMetricsInfo.metricsIdent, x.mMetricsInfo.metrics),
                     {{0, "str", "str:sql"},
                      {1, "str", "str:app_1"},
                      {2, "str", "str:q-7"},
                      {3, "str", "str:stage"},
                      {4, "str", "str:a;b.c"},
                      {5, "strv", "strv:bytes|rows"},
                      {6, "strv", "strv:4096|10"}},
                     {{0, "(instance->field())", 0},
                      {1, "(instance->appId())", 0},
                      {2, "(instance->queryIdent())", 0},
                      {3, "(instance->metricsType())", 0},
                      {4, "(instance->metricsIdent())", 0},
                      {5, "(instance->metricsKey())", 0},
                      {6, "(instance->metricsVal())", 0}}});

    // Field ids do not follow the dump: block count at 0, broadcast id at 1, flag at 2, app id at
    // 3. The broadcast id 4294967295 is UINT32_MAX, and the flag, never set, must read 1.
    cases.push_back({"BroadcastVar",
                     kBroadcastVarSchema,
                     "ryx.quarn.TBroadcastVar",
                     Make<BroadcastVar>([](auto &m) {
                         m.mAppId = "app1";
                         m.mBroadcastId = 4294967295u;
                         m.mBlockNum = 3;
                     }),
                     Fresh<BroadcastVar>,
                     DUMP(BroadcastVar, x.mAppId, x.mBroadcastId, x.mBlockNum, x.mFlag),
                     {{0, "u32", "u32:3"}, {1, "u32", "u32:4294967295"}, {2, "u8", "u8:1"}, {3, "str", "str:app1"}},
                     {{3, "(appId)", 0}}});
    // One size is UINT64_MAX. A false flag leaves field 1 absent, and the name sits at field 2.
    cases.push_back(
        {"BroadcastVarEntry",
         kBroadcastVarSchema,
         "ryx.quarn.TBroadcastVarEntry",
         Make<BroadcastVarEntry>([](auto &m) {
             m.mName = "app1-7";
             m.mBlockNum = 2;
             m.mSizes = {18446744073709551615ull, 5};
             m.mFlag = false;
         }),
         Fresh<BroadcastVarEntry>,
         DUMP(BroadcastVarEntry, x.mName, x.mBlockNum, x.mFlag, x.mSizes),
         {{0, "u32", "u32:2"}, {1, "u8", "-"}, {2, "str", "str:app1-7"}, {3, "u64v", "u64v:18446744073709551615,5"}},
         {{2, "(name)", 0}, {3, "(sizes)", 3}}});
    // The candidate list is at field 0 and the app id at field 1; "::1" is stored as an ordinary
    // string.
    cases.push_back({"BroadcastRemoteNodeReq",
                     kBroadcastVarSchema,
                     "ryx.quarn.TBroadcastRemoteNodeReq",
                     Make<BroadcastRemoteNodeReq>([](auto &m) {
                         m.mAppId = "app1";
                         m.mCandidateNodes = {"10.0.0.1", "::1"};
                         m.mNeedTwoNodes = true;
                     }),
                     Fresh<BroadcastRemoteNodeReq>,
                     DUMP(BroadcastRemoteNodeReq, x.mAppId, x.mNeedTwoNodes, x.mCandidateNodes),
                     {{0, "strv", "strv:10.0.0.1|::1"}, {1, "str", "str:app1"}, {2, "u8", "u8:1"}},
                     {{1, "(appId)", 0}, {0, "(candidateNodes)", 2}}});
    // Node id 65535 must fit in the u16 vector unchanged.
    cases.push_back({"BroadcastRemoteNodeRsp",
                     kBroadcastVarSchema,
                     "ryx.quarn.TBroadcastRemoteNodeRsp",
                     Make<BroadcastRemoteNodeRsp>([](auto &m) {
                         m.mSelectedNodes = {"10.0.0.1:3891", "10.0.0.2:3891"};
                         m.mNodeIds = {1, 65535};
                         m.mHostNames = {"node1", "node2"};
                     }),
                     Fresh<BroadcastRemoteNodeRsp>,
                     DUMP(BroadcastRemoteNodeRsp, x.mSelectedNodes, x.mNodeIds, x.mHostNames),
                     {{0, "strv", "strv:10.0.0.1:3891|10.0.0.2:3891"},
                      {1, "u16v", "u16v:1,65535"},
                      {2, "strv", "strv:node1|node2"}},
                     {{0, "(selectedNodes)", 0}, {1, "(nodeIds)", 1}, {2, "(hostNames)", 2}}});
    // mNodeId is never set, yet field 4 must hold 4294967295.
    cases.push_back({"BroadcastBlockInfo",
                     kBroadcastBlockSchema,
                     "ryx.quarn.TBroadcastBlockInfo",
                     Make<BroadcastBlockInfo>([](auto &m) {
                         m.mAppId = "app1";
                         m.mBroadcastId = 9;
                         m.mBmIds = {"bm-1", "bm-2"};
                         m.mSizes = {4096, 8192};
                     }),
                     Fresh<BroadcastBlockInfo>,
                     DUMP(BroadcastBlockInfo, x.mAppId, x.mBroadcastId, x.mNodeId, x.mBmIds, x.mSizes),
                     {{0, "str", "str:app1"},
                      {1, "u32", "u32:9"},
                      {2, "strv", "strv:bm-1|bm-2"},
                      {3, "u64v", "u64v:4096,8192"},
                      {4, "u32", "u32:4294967295"}},
                     {{0, "(appId)", 0}, {2, "(bmIds)", 3}, {3, "(sizes)", 4}}});
    // Block id UINT32_MAX must come back in full.
    cases.push_back({"BlockInfoRequest",
                     kBroadcastBlockSchema,
                     "ryx.quarn.TBlockInfoRequest",
                     Make<BlockInfoRequest>([](auto &m) {
                         m.mAppId = "app1";
                         m.mBroadcastId = 9;
                         m.mBlockId = 4294967295u;
                     }),
                     Fresh<BlockInfoRequest>,
                     DUMP(BlockInfoRequest, x.mAppId, x.mBroadcastId, x.mBlockId),
                     {{0, "str", "str:app1"}, {1, "u32", "u32:9"}, {2, "u32", "u32:4294967295"}},
                     {{0, "(appId)", 0}}});
    // Sizes 1,2,3 as a u64 vector.
    cases.push_back({"BroadcastBlockBatch",
                     kBroadcastBlockSchema,
                     "ryx.quarn.TBroadcastBlockBatch",
                     Make<BroadcastBlockBatch>([](auto &m) {
                         m.mAppId = "app1";
                         m.mBroadcastId = 9;
                         m.mSizes = {1, 2, 3};
                     }),
                     Fresh<BroadcastBlockBatch>,
                     DUMP(BroadcastBlockBatch, x.mAppId, x.mBroadcastId, x.mSizes),
                     {{0, "str", "str:app1"}, {1, "u32", "u32:9"}, {2, "u64v", "u64v:1,2,3"}},
                     {{0, "(appId)", 0}, {2, "(sizes)", 2}}});
    // mRegisterCopy is never set, yet it must read 1 in field 2, while the two vectors sit at
    // fields 0 and 1.
    cases.push_back({"BlockBmInfo",
                     kBroadcastBlockSchema,
                     "ryx.quarn.TBlockBmInfo",
                     Make<BlockBmInfo>([](auto &m) {
                         m.mBmIds = {"bm-1"};
                         m.mVarToClean = {"app1-3", "app1-4"};
                     }),
                     Fresh<BlockBmInfo>,
                     DUMP(BlockBmInfo, x.mRegisterCopy, x.mBmIds, x.mVarToClean),
                     {{0, "strv", "strv:bm-1"}, {1, "strv", "strv:app1-3|app1-4"}, {2, "u8", "u8:1"}},
                     {{0, "(bmIds)", 1}, {1, "(varToClean)", 2}}});
    return cases;
}

}  // namespace

// Built once, on the first call, as a function-local static, whose initialization C++ makes
// thread-safe; references and pointers into it stay valid for the rest of the program.
const std::vector<MessageCase> &AllMessageCases()
{
    static const std::vector<MessageCase> cases = BuildCases();
    return cases;
}

// A linear search by exact name that returns the first match, or nullptr when no case has that
// name; "LocalBlob" does not match "LocalBlobGetRequest".
const MessageCase *FindMessageCase(const std::string &name)
{
    for (const auto &c : AllMessageCases()) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// buf must start with the root offset of a finished buffer. The field's vtable slot is 4 + 2 * id,
// because the vtable's first two entries hold its own size and the table's size; id 3 gives slot
// 10.
std::string ReadRawField(const uint8_t *buf, uint16_t id, const std::string &kind)
{
    const auto *table = flatbuffers::GetRoot<flatbuffers::Table>(buf);
    const auto slot = static_cast<flatbuffers::voffset_t>(4 + 2 * id);
    // A field missing from the vtable reads "-". This is how the cases tell a field the builder
    // left out from one stored with any value.
    if (!table->CheckField(slot)) {
        return "-";
    }
    // Each element is widened to uint64_t and the elements are joined with commas, so u8 elements
    // print as numbers, e.g. 1,0,1.
    auto join = [](const auto *vec) {
        std::string out;
        for (flatbuffers::uoffset_t i = 0; i < vec->size(); ++i) {
            out += (i == 0 ? "" : ",") + std::to_string(static_cast<uint64_t>(vec->Get(i)));
        }
        return out;
    };
    // Scalars are read at the width the kind names. The 0 default passed to GetField is never
    // used, because presence was checked above.
    if (kind == "u8")
        return "u8:" + std::to_string(table->GetField<uint8_t>(slot, 0));
    if (kind == "u16")
        return "u16:" + std::to_string(table->GetField<uint16_t>(slot, 0));
    if (kind == "u32")
        return "u32:" + std::to_string(table->GetField<uint32_t>(slot, 0));
    if (kind == "u64")
        return "u64:" + std::to_string(table->GetField<uint64_t>(slot, 0));
    if (kind == "i32")
        return "i32:" + std::to_string(table->GetField<int32_t>(slot, 0));
    // str() builds the string from the stored length, so embedded zero bytes, such as those in
    // kBmId64, come back whole.
    if (kind == "str")
        return "str:" + table->GetPointer<const flatbuffers::String *>(slot)->str();
    // "tab" checks only that a nested table is present.
    if (kind == "tab")
        return "tab";
    if (kind == "u8v")
        return "u8v:" + join(table->GetPointer<const flatbuffers::Vector<uint8_t> *>(slot));
    if (kind == "u16v")
        return "u16v:" + join(table->GetPointer<const flatbuffers::Vector<uint16_t> *>(slot));
    if (kind == "u32v")
        return "u32v:" + join(table->GetPointer<const flatbuffers::Vector<uint32_t> *>(slot));
    if (kind == "u64v")
        return "u64v:" + join(table->GetPointer<const flatbuffers::Vector<uint64_t> *>(slot));
    // Only the element count of a table vector is read; the contents are left to the dump.
    if (kind == "tabv") {
        return "tabv:" +
               std::to_string(table->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<void>> *>(slot)->size());
    }
    // Strings are joined with '|': "a", "", "c" gives a||c, and an empty vector gives "strv:".
    if (kind == "strv") {
        const auto *vec =
            table->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>> *>(slot);
        std::string out = "strv:";
        for (flatbuffers::uoffset_t i = 0; i < vec->size(); ++i) {
            out += (i == 0 ? "" : "|") + vec->Get(i)->str();
        }
        return out;
    }
    // An unknown kind yields "?" followed by the kind, e.g. "?f32".
    return "?" + kind;
}

}  // namespace ryx::test
