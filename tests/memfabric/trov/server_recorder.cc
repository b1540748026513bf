/*
 * Stands in for the server functions that libmemobj calls: each extern "C" function turns its name
 * and arguments into one text line such as "BM_ServerExpand(id,100,2)", appends it to the shared
 * list from ServerCalls, and returns the answer set by SetServerAnswer. Tests clear that list and
 * set the answer before calling an export, then compare the list with the lines they expect. Most
 * strings print as text, with null as "null", and addresses print through Ptr, so test and
 * recorder produce the same text for the same pointer. BM_ServerResAttri also writes the value set
 * by SetServerAttribute, and the two conversion registrations return one shared record instead of
 * the answer.
 */
#include "tests/memfabric/trov/server_recorder.h"

#include <cstdio>

#include "memfabric/vexl/rmem/bm_server.h"

namespace ryx::test {
namespace {
int gAnswer = 0;
uint64_t gAttribute = 0;
MfConvFuncInfo gConvInfo{};

// Building a std::string from a null pointer is undefined, so null is shown as the word null
// instead.
std::string Text(const char *text)
{
    return text == nullptr ? "null" : text;
}

template <typename... Parts>
int Record(const char *name, const Parts &...parts)
{
    // Joins the parts with commas: Record("X", "a", "b") gives "X(a,b)", and a call with no parts
    // gives "X()", since the last character is then the opening parenthesis.
    std::string line = std::string(name) + "(";
    for (const std::string &part : std::vector<std::string>{parts...}) {
        line += part + ",";
    }
    if (line.back() == ',') {
        line.pop_back();
    }
    ServerCalls().push_back(line + ")");
    return gAnswer;
}

// Unsigned values only; signed ones go through std::to_string so a negative prints with its sign,
// not as a huge unsigned number.
std::string U(uint64_t v)
{
    return std::to_string(v);
}
}  // namespace

std::vector<std::string> &ServerCalls()
{
    // A function-local static, created on first use, so it exists before any recorder call
    // whatever the order of static initialisation.
    static std::vector<std::string> calls;
    return calls;
}

void SetServerAnswer(int answer)
{
    gAnswer = answer;
}

void SetServerAttribute(uint64_t value)
{
    gAttribute = value;
}

std::string Ptr(const void *p)
{
    // Null is spelled out rather than left to %p, whose output for null differs between C
    // libraries.
    if (p == nullptr) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

}  // namespace ryx::test

using ryx::test::FuncPtr;
using ryx::test::Ptr;
using ryx::test::Record;
using ryx::test::Text;
using ryx::test::U;

extern "C" {

int BM_ServerInit(const char *home, uint32_t flags)
{
    return Record("BM_ServerInit", Text(home), U(flags));
}

int BM_ServerExit(void)
{
    return Record("BM_ServerExit");
}

int BM_ServerCreateNSSec(const char *unused, const char *ns, uint32_t unusedFlags, const char *token)
{
    return Record("BM_ServerCreateNSSec", Text(unused), Text(ns), U(unusedFlags), Text(token));
}

int BM_ServerDestroyNS(const char *unused, const char *ns)
{
    return Record("BM_ServerDestroyNS", Text(unused), Text(ns));
}

int BM_ServerQueryNsCache(uint64_t *buffer, uint64_t length)
{
    return Record("BM_ServerQueryNsCache", Ptr(buffer), U(length));
}

int BM_ServerAlloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, char bmId[64])
{
    return Record("BM_ServerAlloc", Text(ns), U(size), U(flags), U(affinity), Ptr(bmId));
}

int BM_ServerExpand(const char *bmId, uint64_t size, uint32_t flags)
{
    return Record("BM_ServerExpand", Text(bmId), U(size), U(flags));
}

int BM_ServerFree(const char *bmId, int32_t flags)
{
    return Record("BM_ServerFree", Text(bmId), std::to_string(flags));
}

int BM_ServerBatchFree(char **bmIds, int32_t count, uint32_t flags)
{
    return Record("BM_ServerBatchFree", Ptr(bmIds), std::to_string(count), U(flags));
}

int BM_ServerMap(const char *bmId, uint32_t prot, uint32_t flags, void **address)
{
    return Record("BM_ServerMap", Text(bmId), U(prot), U(flags), Ptr(address));
}

int BM_ServerUnmap(const char *bmId, void *address)
{
    return Record("BM_ServerUnmap", Text(bmId), Ptr(address));
}

int BM_ServerResAttri(int32_t attri, uint64_t *value)
{
    int answer = Record("BM_ServerResAttri", std::to_string(attri));
    // The value is written only on an answer of 0, so a failing query leaves the caller's output
    // as it was.
    if (answer == 0) {
        *value = ryx::test::gAttribute;
    }
    return answer;
}

int BM_ServerCopy(const char *srcBmId, uint64_t srcOffset, const char *dstBmId, uint64_t dstOffset, uint64_t length)
{
    return Record("BM_ServerCopy", Text(srcBmId), U(srcOffset), Text(dstBmId), U(dstOffset), U(length));
}

int BM_ServerRead(const char *bmId, uint64_t offset, uint64_t length, void *buffer, uint32_t flags)
{
    // The id is printed as an address here, not as text, so the tests match it by pointer.
    return Record("BM_ServerRead", Ptr(bmId), U(offset), U(length), Ptr(buffer), U(flags));
}

int BM_ServerWrite(const char *bmId, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags)
{
    return Record("BM_ServerWrite", Ptr(bmId), U(offset), U(length), Ptr(buffer), U(flags));
}

int BM_ServerGather(const void *info, uint32_t opCode, uint32_t flags, BmDestHandle *dst, uint64_t *outSize)
{
    // Dereferences dst, so it needs a non-null destination; its id is printed as an address and
    // its namespace as text.
    return Record("BM_ServerGather", Ptr(info), U(opCode), U(flags), Ptr(dst->bmId), Text(dst->ns), Ptr(outSize));
}

int BM_ServerSwapoutToFile(const char *bmId, uint64_t size, const void *unused, void *userData,
                           BmSwapOutCallBack callback, int32_t flags)
{
    return Record("BM_ServerSwapoutToFile", Text(bmId), U(size), Text(static_cast<const char *>(unused)), Ptr(userData),
                  FuncPtr(callback), std::to_string(flags));
}

int BM_ServerSwapInFromFile(const char *ns, const char *filePath, void *userData, BmSwapInCallBack callback,
                            uint32_t affinity, uint32_t flags)
{
    return Record("BM_ServerSwapInFromFile", Text(ns), Text(filePath), Ptr(userData), FuncPtr(callback), U(affinity),
                  U(flags));
}

int BM_ServerSpecificObjectSwapIn(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags)
{
    return Record("BM_ServerSpecificObjectSwapIn", Ptr(src), Text(dst->bmId), Text(dst->ns), U(dst->offset),
                  U(dst->length), std::to_string(flags));
}

int32_t MF_ServerRegisterWaterMarkCallBack(MfWaterMarkCallBack callback, const int32_t marks[2], void *userData,
                                           const char *swapDir)
{
    return Record("MF_ServerRegisterWaterMarkCallBack", FuncPtr(callback), std::to_string(marks[0]),
                  std::to_string(marks[1]), Ptr(userData), Text(swapDir));
}

MfConvFuncInfo *MF_ServerRegisterPathConvFunc(MfPathConvFunc callback, void *userData)
{
    // The recorded answer is discarded; the caller always gets the address of gConvInfo.
    Record("MF_ServerRegisterPathConvFunc", FuncPtr(callback), Ptr(userData));
    return &ryx::test::gConvInfo;
}

MfConvFuncInfo *MF_ServerRegisterBuckIdConvFunc(MfBuckIdConvFunc callback, void *userData)
{
    Record("MF_ServerRegisterBuckIdConvFunc", FuncPtr(callback), Ptr(userData));
    return &ryx::test::gConvInfo;
}

}  // extern "C"
