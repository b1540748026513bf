// A slave meta node for the mediator tests: a secured UCX server (security
// off) on ADDRESS:PORT whose RpcService for every opcode below 64 records
// each request and answers with a scripted result word. Says "READY <pid>",
// then for each request "REQ <opcode> <payload hex>" before it answers.
// Commands on standard input: "answer <word> <delay ms>" changes the script
// for later requests and is acknowledged with "OK".
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/node_program.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/rpc_service.h"

namespace {

using ryx::test::node::Say;
std::atomic<uint32_t> gWord{0};
std::atomic<uint32_t> gDelayMs{0};

std::string Hex(const void *data, uint32_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (uint32_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text.empty() ? "-" : text;
}

void Handle(uint16_t opcode, std::shared_ptr<ryx::rpc::ServerContext> ctx, std::shared_ptr<ryx::rpc::Message> request)
{
    void *payload = nullptr;
    uint32_t size = 0;
    if (ryx::common::RpcEngine::ParseRequest(request, payload, size) != 0) {
        Say("BAD " + std::to_string(opcode));
        return;
    }
    // The script is read before the record: a test that changes it after
    // seeing the record changes only later requests.
    uint32_t word = gWord.load();
    uint32_t delayMs = gDelayMs.load();
    Say("REQ " + std::to_string(opcode) + " " + Hex(payload, size));
    auto answer = [opcode, ctx, word, delayMs] {
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        ryx::common::RpcEngine::SyncRpcReply(opcode, ctx, word, nullptr, 0, 0);
    };
    if (delayMs > 0) {
        std::thread(answer).detach();
    } else {
        answer();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::string where = argc == 2 ? argv[1] : "";
    size_t colon = where.find(':');
    if (colon == std::string::npos) {
        std::cerr << "usage: meta_slave ADDRESS:PORT" << std::endl;
        return 2;
    }
    std::string ip = where.substr(0, colon);
    auto port = static_cast<uint16_t>(std::stoi(where.substr(colon + 1)));
    ryx::test::node::SayLogLines();
    auto *server = new ryx::rpc::SecuredServer(ip, port, {}, false, false, false);
    constexpr uint16_t kOpcodes = 64;
    for (uint16_t opcode = 0; opcode < kOpcodes; ++opcode) {
        server->AddService(std::make_shared<ryx::common::RpcService>(
            opcode, [opcode](std::shared_ptr<ryx::rpc::ServerContext> ctx, std::shared_ptr<ryx::rpc::Message> req) {
                Handle(opcode, std::move(ctx), std::move(req));
            }));
    }
    if (!server->Initialize({}) || !server->Start()) {
        Say("FAILED " + ryx::rpc::SecuredServer::mLastErrorMessage);
        return 1;
    }
    Say("READY " + std::to_string(getpid()));
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("answer ", 0) == 0) {
            size_t space = line.find(' ', 7);
            gWord.store(static_cast<uint32_t>(std::stoul(line.substr(7, space - 7))));
            gDelayMs.store(space == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(line.substr(space + 1))));
            Say("OK");
        }
    }
    // The server lives until the process ends: a stop must not wait for the
    // answers still to be sent.
    _exit(0);
}
