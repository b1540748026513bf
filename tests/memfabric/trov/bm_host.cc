// The daemon's side of a node for the big-memory library tests: loads
// libmemobj from a tree as the daemon does (RTLD_NOW, its 23 names), calls
// BM_Init(home, flags), prints "READY <pid> <node id>" and answers one line
// "= ..." per command read from standard input. Ended by its pid or "bye".
//
//   bm_host LIBMEMOBJ HOME FLAGS [ZK_HOSTS]
//
// Flags 2 is local mode (node 0, no ZooKeeper); otherwise ZK_HOSTS opens the
// session the fabric's cluster module uses, as the daemon's start-up does.
//
// Commands (ids are 60-character texts, patterns are those of Pattern):
//   ns NAME TOKEN               create the namespace         = rc
//   alloc NS SIZE               allocate in NS               = rc ID
//   write ID NS OFF LEN SEED    write a pattern              = rc
//   check ID NS OFF LEN SEED    read and compare             = rc same|differs
//   free ID NS                  free                         = rc
//   attr N                      BM_QueryResAttri(N)          = rc VALUE
//   log PATH                    the fabric's log lines from info up
//                               go to the file PATH from now on  = rc
//   bye
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/server/big_memory/bm_library_abi.h"
#include "zookeeper/zkglue.h"

namespace {

const char *const kNames[] = {"BM_Init",
                              "BM_Exit",
                              "BM_CreateNSSec",
                              "BM_DestroyNSSec",
                              "BM_QueryNSCache",
                              "BM_QueryResAttri",
                              "BM_IdTranslate",
                              "ClusterMetaRestore",
                              "ClusterRemoveZkHandler",
                              "BM_AllocSec",
                              "BM_ExpandSec",
                              "BM_FreeSec",
                              "BM_MapSec",
                              "BM_Unmap",
                              "BM_CopySec",
                              "BM_ReadSec",
                              "BM_WriteSec",
                              "BM_RegisterOperatorFunc",
                              "MF_RegisterWaterMarkCallBack",
                              "BM_SwapoutToFile",
                              "BM_SwapInFromFile",
                              "MF_RegisterPathConvFunc",
                              "MF_RegisterBuckIdConvFunc"};

void *gHandle = nullptr;

template <typename F>
F Bound(const char *name)
{
    return reinterpret_cast<F>(dlsym(gHandle, name));
}

uint8_t Pattern(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

std::string Execute(const std::string &line)
{
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "ns") {
        std::string name, token;
        in >> name >> token;
        return std::to_string(Bound<BM_CreateNSSec_t>("BM_CreateNSSec")(nullptr, "", name.c_str(), 0, token.c_str()));
    }
    if (op == "alloc") {
        std::string ns;
        uint64_t size = 0;
        in >> ns >> size;
        char id[64] = {0};
        BmServerObjRef ref{id, ns.c_str()};
        int32_t rc = Bound<BM_AllocSec_t>("BM_AllocSec")(&ref, size, 0, nullptr);
        return std::to_string(rc) + " " + id;
    }
    std::string id, ns;
    uint64_t offset = 0, length = 0, seed = 0;
    if (op == "write" || op == "check") {
        in >> id >> ns >> offset >> length >> seed;
        BmServerObjRef ref{id.c_str(), ns.c_str()};
        std::vector<uint8_t> data(length);
        if (op == "write") {
            for (uint64_t i = 0; i < length; ++i) {
                data[i] = Pattern(i, seed);
            }
            return std::to_string(Bound<BM_WriteSec_t>("BM_WriteSec")(&ref, offset, length, data.data(), 0));
        }
        int32_t rc = Bound<BM_ReadSec_t>("BM_ReadSec")(&ref, offset, length, data.data(), 0);
        bool same = true;
        for (uint64_t i = 0; i < length && same; ++i) {
            same = data[i] == Pattern(i, seed);
        }
        return std::to_string(rc) + (same ? " same" : " differs");
    }
    if (op == "free") {
        in >> id >> ns;
        BmServerObjRef ref{id.c_str(), ns.c_str()};
        return std::to_string(Bound<BM_FreeSec_t>("BM_FreeSec")(&ref, 0));
    }
    if (op == "attr") {
        int attribute = 0;
        in >> attribute;
        uint64_t value = 0;
        int32_t rc = Bound<BM_QueryResAttri_t>("BM_QueryResAttri")(static_cast<uint16_t>(attribute), &value);
        return std::to_string(rc) + " " + std::to_string(value);
    }
    if (op == "log") {
        std::string path;
        in >> path;
        // libylog comes with libmemobj: its logger is the fabric's.
        using Init = int (*)(int, int, const char *, long long, int);
        auto init = Bound<Init>("YLOG_Init");
        constexpr int FILE_TYPE = 1;
        constexpr int INFO = 2;
        return std::to_string(init == nullptr ? -1 : init(FILE_TYPE, INFO, path.c_str(), 64LL << 20, 2));
    }
    if (op == "bye") {
        return "bye";
    }
    return "unknown " + op;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::cerr << "usage: bm_host LIBMEMOBJ HOME FLAGS [ZK_HOSTS]" << std::endl;
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    gHandle = dlopen(argv[1], RTLD_NOW);
    if (gHandle == nullptr) {
        std::cerr << "not loaded: " << dlerror() << std::endl;
        return 1;
    }
    for (const char *name : kNames) {
        if (dlsym(gHandle, name) == nullptr) {
            std::cerr << "missing " << name << std::endl;
            return 1;
        }
    }
    if (argc > 4) {
        AuthParamsStuc auth{};
        RyxZkConfParams conf{};
        conf.connectTimeout = 20;
        if (RyxZookeeperInit(argv[4], 10000, &auth, &conf, RYX_ZK_FIXTURE_DIR) != 0) {
            std::cerr << "no ZooKeeper session" << std::endl;
            return 1;
        }
    }
    uint32_t flags = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    int32_t rc = Bound<BM_Init_t>("BM_Init")(argv[2], flags);
    if (rc != 0) {
        std::cerr << "BM_Init gave " << rc << std::endl;
        return 1;
    }
    uint32_t nodeId = 0;
    (void)Bound<BM_QueryResAttri_t>("BM_QueryResAttri")(0, &nodeId);
    std::cout << "READY " << getpid() << " " << nodeId << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer = Execute(line);
        std::cout << "= " << answer << std::endl;
        if (answer == "bye") {
            _exit(0);
        }
    }
    _exit(0);
}
