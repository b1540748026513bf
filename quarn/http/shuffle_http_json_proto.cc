/*
 * Converts a ShuffleHttpNodeInfoList to JSON and back using a FlatBuffers schema held as text.
 * ToJson builds a FlatBuffers buffer in the calling thread's shared builder and renders it with a
 * parser made once per process. FromJson parses with a fresh parser per call, verifies the buffer
 * and copies each node into a new ShuffleHttpNodeInfo appended to the list. Both return
 * RYX_ERR_CONVERT on any failure.
 */
#include "quarn/http/shuffle_http_json_proto.h"

#include <flatbuffers/idl.h>

#include <mutex>
#include <new>

#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

// Every conversion failure in both directions returns this one code.
constexpr common::RyxResult RYX_ERR_CONVERT = common::RYX_ERR_MESSAGE;

// The generator's schema. Its fields are camel case, which the parser
// reports as naming warnings; they are not failures.
constexpr char NODE_LIST_SCHEMA[] =
    "table THttpNodeInfo {\n"
    "        nodeId:uint64;\n"
    "        ip:string;\n"
    "        hostname:string;\n"
    "        nodeStatus:string;\n"
    "        memTotalSize:uint64;\n"
    "        memUsedSize:uint64;\n"
    "        startTime:string;\n"
    "    }\n"
    "    table THttpNodeInfoList {\n"
    "        nodeNum:uint64;\n"
    "        NodeInfoList:[THttpNodeInfo];\n"
    "    }\n"
    "    root_type THttpNodeInfoList;";
// Compilation fails if the schema text changes length, so an edit to it must also update this
// count.
static_assert(sizeof(NODE_LIST_SCHEMA) - 1 == 335, "the schema text is fixed");

// Made once and kept for the life of the process; null when it could not
// be made.
flatbuffers::Parser *gSerializeParser = nullptr;
std::once_flag gSerializeParserOnce;

// Runs once through gSerializeParserOnce. A failed allocation returns normally, so the parser
// stays null and every later ToJson fails without a retry. The schema parse result is not checked.
// Default scalars are written out, so a zero field such as memUsedSize 0 still appears in the
// JSON.
void InitSerializeParser()
{
    flatbuffers::IDLOptions options;
    auto *parser = new (std::nothrow) flatbuffers::Parser(options);
    if (parser == nullptr) {
        return;
    }
    (void)parser->Parse(NODE_LIST_SCHEMA);
    parser->opts.strict_json = true;
    parser->opts.output_default_scalars_in_json = true;
    gSerializeParser = parser;
}

}  // namespace

ShuffleHttpNodeInfo::ShuffleHttpNodeInfo(uint64_t nodeId, std::string ip, std::string hostName, std::string nodeStatus,
                                         uint64_t memTotalSize, uint64_t memUsedSize, std::string startTime)
    : mNodeId(nodeId),
      mIp(std::move(ip)),
      mHostName(std::move(hostName)),
      mNodeStatus(std::move(nodeStatus)),
      mMemTotalSize(memTotalSize),
      mMemUsedSize(memUsedSize),
      mStartTime(std::move(startTime))
{}

common::RyxResult ShuffleHttpJsonProto::ToJson(ShuffleHttpNodeInfoList &list, std::string &out)
{
    std::call_once(gSerializeParserOnce, InitSerializeParser);
    if (gSerializeParser == nullptr) {
        RYX_LOG_ERROR("InitSerializeParser fail.");
        return RYX_ERR_CONVERT;
    }

    // The builder is shared within the calling thread, so it is cleared first. Strings are created
    // before each table because a FlatBuffers table cannot be built while another object is open.
    auto &builder = common::BaseMessage::ThreadBuilders().fbBuilder128;
    builder.Clear();
    std::vector<flatbuffers::Offset<THttpNodeInfo>> nodes;
    nodes.reserve(list.mNodeInfoList.size());
    for (const auto &node : list.mNodeInfoList) {
        auto ip = builder.CreateString(node->mIp);
        auto hostName = builder.CreateString(node->mHostName);
        auto nodeStatus = builder.CreateString(node->mNodeStatus);
        auto startTime = builder.CreateString(node->mStartTime);
        nodes.push_back(CreateTHttpNodeInfo(builder, node->mNodeId, ip, hostName, nodeStatus, node->mMemTotalSize,
                                            node->mMemUsedSize, startTime));
    }
    auto vector = builder.CreateVector(nodes);
    builder.Finish(CreateTHttpNodeInfoList(builder, list.mNodeNum, vector));
    list.TakeFinished(builder);

    // FlatBuffers 2.0.8 reports only success or failure (a text that is not
    // valid UTF-8, say) and leaves what it wrote so far behind.
    size_t before = out.size();
    if (!flatbuffers::GenerateText(*gSerializeParser, builder.GetBufferPointer(), &out)) {
        out.resize(before);
        RYX_LOG_ERROR("GenerateText fail. err: "
                      << "node list holds a text the JSON generator refuses");
        return RYX_ERR_CONVERT;
    }
    return 0;
}

common::RyxResult ShuffleHttpJsonProto::FromJson(ShuffleHttpNodeInfoList &list, const std::string &text)
{
    // Parsing leaves its result in parser.builder_, which is read below. A size of 0 means no root
    // table was produced.
    flatbuffers::IDLOptions options;
    flatbuffers::Parser parser(options);
    (void)parser.Parse(NODE_LIST_SCHEMA);
    if (!parser.Parse(text.c_str()) || parser.builder_.GetSize() == 0) {
        return RYX_ERR_CONVERT;
    }

    // The verifier bounds-checks the buffer before any field is read through root.
    flatbuffers::Verifier verifier(parser.builder_.GetBufferPointer(), parser.builder_.GetSize());
    if (!VerifyTHttpNodeInfoListBuffer(verifier)) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "(list)");
        return RYX_ERR_CONVERT;
    }
    const auto *root = GetTHttpNodeInfoList(parser.builder_.GetBufferPointer());
    // nodeNum is copied as given and not compared with the list's length. Entries are appended to
    // what list already holds, and on a later failure list keeps this nodeNum and any nodes added
    // so far.
    list.mNodeNum = root->nodeNum();
    const auto *nodeInfoList = root->NodeInfoList();
    // An absent NodeInfoList fails; an empty array passes with no nodes.
    if (nodeInfoList == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "(nodeInfoList)");
        return RYX_ERR_CONVERT;
    }
    for (flatbuffers::uoffset_t i = 0; i < nodeInfoList->size(); ++i) {
        const auto *nodeInfo = nodeInfoList->Get(i);
        const char *missing = nullptr;
        // Each string field must be present, while absent scalar fields read as 0.
        if (nodeInfo == nullptr) {
            missing = "(nodeInfo)";
        } else if (nodeInfo->ip() == nullptr) {
            missing = "(nodeInfo->ip())";
        } else if (nodeInfo->hostname() == nullptr) {
            missing = "(nodeInfo->hostname())";
        } else if (nodeInfo->nodeStatus() == nullptr) {
            missing = "(nodeInfo->nodeStatus())";
        } else if (nodeInfo->startTime() == nullptr) {
            missing = "(nodeInfo->startTime())";
        }
        if (missing != nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value " << missing);
            return RYX_ERR_CONVERT;
        }
        auto element = common::MakeRef<ShuffleHttpNodeInfo>(
            nodeInfo->nodeId(), nodeInfo->ip()->str(), nodeInfo->hostname()->str(), nodeInfo->nodeStatus()->str(),
            nodeInfo->memTotalSize(), nodeInfo->memUsedSize(), nodeInfo->startTime()->str());
        if (element == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "(element)");
            return RYX_ERR_CONVERT;
        }
        list.mNodeInfoList.push_back(element);
    }
    return 0;
}

}  // namespace ryx::quarn
