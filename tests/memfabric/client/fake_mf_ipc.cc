// A stand-in for the memory fabric as the client library sees it: service
// 777 on libsafewire with the security switches off, and (see
// fake_fd_socket.h) the descriptor socket.
//
//   fake_mf_ipc PORT RECORD_DIR [--fd-socket ...]
//
// Every request is written whole to RECORD_DIR/<n>.req, n counting from 0 in
// arrival order (written under another name, then renamed), and
// RECORD_DIR/journal gets "req <n> <opcode>" on its arrival and
// "rsp <n> <opcode>" right before its reply leaves. Replies follow
// the fabric's reply table (module, opcode and sequence copied, results 0)
// unless standard input scripts them, one command a line, answered "OK":
//   reply OP ok|none|reset     table reply / no reply at all / back to ok
//   reply OP late MS           the reply leaves MS milliseconds late
//   reply OP len N             a reply of N bytes
//   reply OP result R          head and body result R (body at 236 for gathers)
//   reply OP head R | body R   only the head's / only the body's result
//   reply OP set OFFSET HEX    these bytes at OFFSET of the reply
//   conns                      answered "CONNS n": established connections to PORT
//   fd ...                     the descriptor socket's commands
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/secured/ucx/secured_rpc_c.h"
#include "fake_fd_socket.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"
#include "tests/support/tcp_table.h"

namespace {

struct Script {
    bool none = false;
    int lateMs = 0;
    int64_t length = -1;
    int32_t headResult = 0;
    int32_t bodyResult = 0;
    std::vector<std::pair<uint32_t, std::string>> patches;
};

std::mutex gLock;
std::map<uint32_t, Script> gScripts;  // guarded by gLock
std::string gRecordDir;
std::atomic<uint64_t> gCount{0};
uint16_t gPort = 0;
std::mutex gJournalLock;

void Journal(const char *what, uint64_t n, uint32_t opcode)
{
    std::lock_guard<std::mutex> guard(gJournalLock);
    std::ofstream(gRecordDir + "/journal", std::ios::app) << what << ' ' << n << ' ' << opcode << '\n';
}

// The request's arrival number.
uint64_t Record(const void *data, uint64_t len, uint32_t opcode)
{
    uint64_t n = gCount.fetch_add(1);
    Journal("req", n, opcode);
    std::string path = gRecordDir + "/" + std::to_string(n) + ".req";
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
    }
    (void)std::rename(tmp.c_str(), path.c_str());
    return n;
}

bool IsGather(uint32_t opcode)
{
    return opcode >= MF_IPC_OP_GATHER_DEFAULT_MEM && opcode <= MF_IPC_OP_GATHER_SLICE;
}

// The scripted reply to req, empty when none goes out.
std::vector<char> BuildReply(const MfIpcMsgHead &req, uint64_t readLen, const Script &script)
{
    const MfIpcReplyRow *row = MfIpcReplyInfo(req.opcode);
    int64_t length = script.length;
    if (length < 0) {
        if (row == nullptr || row->needReply == 0 || readLen > MF_IPC_READ_LEN_MAX) {
            return {};
        }
        length = static_cast<int64_t>(row->replyLen + readLen);
    }
    std::vector<char> reply(static_cast<size_t>(length), 0);
    MfIpcMsgHead head{};
    head.module = req.module;
    head.opcode = req.opcode;
    head.sequence = req.sequence;
    head.result = script.headResult;
    head.totalLen = static_cast<uint32_t>(length);
    std::memcpy(reply.data(), &head, std::min(sizeof(head), reply.size()));
    size_t bodyAt = IsGather(req.opcode) ? 236 : 164;
    if (reply.size() >= bodyAt + sizeof(int32_t)) {
        std::memcpy(reply.data() + bodyAt, &script.bodyResult, sizeof(int32_t));
    }
    for (const auto &[offset, bytes] : script.patches) {
        if (offset + bytes.size() <= reply.size()) {
            std::memcpy(reply.data() + offset, bytes.data(), bytes.size());
        }
    }
    return reply;
}

void Answer(RyxRpcServerCtx ctx, std::vector<char> reply, uint64_t n, uint32_t opcode)
{
    if (!reply.empty()) {
        // Journaled first: once sent, the client may act on it at once.
        Journal("rsp", n, opcode);
        RyxRpcMessage rsp{reply.data(), reply.size()};
        (void)RyxRpcServerReply(ctx, MF_IPC_SERVICE_ID, &rsp, nullptr);
    }
    RyxRpcServerCleanupCtx(ctx);
}

void Handle(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    MfIpcMsgHead req{};
    std::memcpy(&req, data, std::min<uint64_t>(len, sizeof(req)));
    uint64_t n = Record(data, len, req.opcode);
    uint64_t readLen = 0;
    if (req.opcode == MF_IPC_OP_READ && len >= MF_IPC_READ_LEN_OFFSET + sizeof(uint64_t)) {
        std::memcpy(&readLen, static_cast<char *>(data) + MF_IPC_READ_LEN_OFFSET, sizeof(readLen));
    }
    Script script;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gScripts.find(req.opcode);
        if (it != gScripts.end()) {
            script = it->second;
        }
    }
    if (script.none) {
        RyxRpcServerCleanupCtx(ctx);
        return;
    }
    std::vector<char> reply = BuildReply(req, readLen, script);
    if (script.lateMs > 0) {
        std::thread([ctx, reply = std::move(reply), late = script.lateMs, n, opcode = req.opcode]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(late));
            Answer(ctx, std::move(reply), n, opcode);
        }).detach();
        return;
    }
    Answer(ctx, std::move(reply), n, req.opcode);
}

std::string FromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Established TCP connections whose local port is the service's.
int ConnectionCount()
{
    return static_cast<int>(ryx::test::TcpSockets(gPort, "01").size());
}

std::string ReplyCommand(std::istringstream &in)
{
    uint32_t opcode = 0;
    std::string mode;
    in >> opcode >> mode;
    std::lock_guard<std::mutex> guard(gLock);
    Script &script = gScripts[opcode];
    if (mode == "ok" || mode == "reset") {
        script = Script{};
    } else if (mode == "none") {
        script.none = true;
    } else if (mode == "late") {
        in >> script.lateMs;
    } else if (mode == "len") {
        in >> script.length;
    } else if (mode == "result") {
        in >> script.headResult;
        script.bodyResult = script.headResult;
    } else if (mode == "head") {
        in >> script.headResult;
    } else if (mode == "body") {
        in >> script.bodyResult;
    } else if (mode == "set") {
        uint32_t offset = 0;
        std::string hex;
        in >> offset >> hex;
        script.patches.emplace_back(offset, FromHex(hex));
    } else {
        return "ERR unknown reply mode " + mode;
    }
    return "OK";
}

std::string Command(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "reply") {
        return ReplyCommand(in);
    }
    if (word == "conns") {
        return "CONNS " + std::to_string(ConnectionCount());
    }
    if (word == "fd") {
        return FakeFdSocketCommand(line);
    }
    return "ERR unknown command " + word;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT RECORD_DIR [--fd-socket ...]\n", argv[0]);
        return 2;
    }
    gPort = static_cast<uint16_t>(std::atoi(argv[1]));
    gRecordDir = argv[2];
    SecuredRyxRpcConfig config{};
    RyxRpcServer server = nullptr;
    RyxRpcService service{static_cast<uint16_t>(MF_IPC_SERVICE_ID), Handle};
    if (SecuredRyxRpcServerCreate("127.0.0.1", gPort, &config, &server) != 0 ||
        RyxRpcServerAddService(server, &service) != 0 || RyxRpcServerStart(server) != 0 ||
        !FakeFdSocketStart(argc - 3, argv + 3)) {
        std::printf("FAILED\n");
        std::fflush(stdout);
        return 1;
    }
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    // Serves until killed; the end of the input does not stop it.
    std::string line;
    while (std::getline(std::cin, line)) {
        std::printf("%s\n", Command(line).c_str());
        std::fflush(stdout);
    }
    while (true) {
        pause();
    }
}
