// One broadcast variable through libryx_broadcast: a driver writes it into
// its worker's memory fabric once, readers on any worker map it (one copy
// per node), the driver deletes it. Each role is a process of its own, run
// with the node's client environment (RYX_HOME, RYX_VERSION,
// RYX_BINARY_TYPE, UCX_TLS, UCX_NET_DEVICES, USER):
//
//   broadcast_example write             driver: prints "app APP token TOKEN"
//   broadcast_example read APP TOKEN    executor: maps and checks every block
//   broadcast_example finish APP        driver: variable deleted, application completed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "quarn/sdk/broadcast/base/broadcast_api.h"

namespace {

constexpr uint32_t VARIABLE = 1;
constexpr uint32_t BLOCKS = 2;
const uint64_t SIZES[BLOCKS] = {4096, 100000};

uint8_t Byte(uint32_t block, uint64_t i)
{
    return static_cast<uint8_t>(i * 7 + block);
}

void Check(uint32_t word, const char *what)
{
    if (word != 0) {
        const char *text = BroadcastGetLastErrorMessage();
        std::fprintf(stderr, "%s: %u %s\n", what, word, text != nullptr ? text : "");
        std::exit(1);
    }
}

void Start(uint32_t flag)
{
    Check(
        BroadcastInitialize(std::getenv("RYX_HOME"), std::getenv("RYX_VERSION"), std::getenv("RYX_BINARY_TYPE"), flag),
        "BroadcastInitialize");
}

// The leader may learn this node's fabric a moment after the daemon starts:
// until then the driver's registration answers "not supported".
void RegisterDriver(const char *app, const char *token)
{
    for (int attempt = 0; attempt < 60; ++attempt) {
        Start(0);
        bool supported = false;
        Check(RegisterBroadcastApp(app, false, token, &supported), "RegisterBroadcastApp");
        if (supported) {
            return;
        }
        Check(BroadcastUninitialize(), "BroadcastUninitialize");
        sleep(1);
    }
    std::fprintf(stderr, "this node is not in the memory fabric\n");
    std::exit(1);
}

std::string NewToken()
{
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string token;
    for (int i = 0; i < 32; ++i) {
        token += letters[random() % (sizeof(letters) - 1)];
    }
    return token;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "write" && argc == 2) {
        std::string app = "bc_" + std::to_string(std::time(nullptr)) + "_" + std::to_string(getpid());
        std::string token = NewToken();
        RegisterDriver(app.c_str(), token.c_str());
        Check(CreateBroadcastVar(app.c_str(), VARIABLE, BLOCKS), "CreateBroadcastVar");
        Check(CreateBroadcastBlockBatch(app.c_str(), VARIABLE, SIZES, BLOCKS), "CreateBroadcastBlockBatch");
        for (uint32_t block = 0; block < BLOCKS; ++block) {
            uint64_t address = 0;
            Check(ObtainBroadcastBlockAddr(app.c_str(), VARIABLE, block, &address), "ObtainBroadcastBlockAddr");
            auto *bytes = reinterpret_cast<uint8_t *>(address);
            for (uint64_t i = 0; i < SIZES[block]; ++i) {
                bytes[i] = Byte(block, i);
            }
            Check(ReleaseBroadcastBlockAddr(app.c_str(), VARIABLE, block, address), "ReleaseBroadcastBlockAddr");
        }
        std::printf("app %s token %s\n", app.c_str(), token.c_str());
    } else if (role == "read" && argc == 4) {
        Start(1);
        bool supported = false;
        Check(RegisterBroadcastApp(argv[2], false, argv[3], &supported), "RegisterBroadcastApp");
        if (!supported) {
            std::fprintf(stderr, "this node is not in the memory fabric\n");
            return 1;
        }
        uint64_t sizes[BLOCKS] = {};
        Check(FetchBroadcastBlockBatchWithin(argv[2], VARIABLE, sizes, BLOCKS), "FetchBroadcastBlockBatch");
        for (uint32_t block = 0; block < BLOCKS; ++block) {
            uint64_t address = 0;
            Check(ObtainBroadcastBlockAddr(argv[2], VARIABLE, block, &address), "ObtainBroadcastBlockAddr");
            const auto *bytes = reinterpret_cast<const uint8_t *>(address);
            for (uint64_t i = 0; i < sizes[block]; ++i) {
                if (bytes[i] != Byte(block, i)) {
                    std::fprintf(stderr, "block %u differs at byte %llu\n", block, static_cast<unsigned long long>(i));
                    return 1;
                }
            }
            Check(ReleaseBroadcastBlockAddr(argv[2], VARIABLE, block, address), "ReleaseBroadcastBlockAddr");
            std::printf("block %u: %llu bytes checked\n", block, static_cast<unsigned long long>(sizes[block]));
        }
    } else if (role == "finish" && argc == 3) {
        Start(0);
        Check(DeleteBroadcastVar(argv[2], VARIABLE), "DeleteBroadcastVar");
        Check(MarkBroadcastApplicationCompleted(argv[2]), "MarkBroadcastApplicationCompleted");
    } else {
        std::fprintf(stderr, "usage: see the top of docs/examples/broadcast_example.cc\n");
        return 2;
    }
    std::fflush(stdout);
    Check(BroadcastUninitialize(), "BroadcastUninitialize");
    return 0;
}
