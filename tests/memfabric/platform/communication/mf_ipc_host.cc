// A local-mode fabric host for the IPC and descriptor-socket tests: runs the
// local-mode rows up to "trans_ipc" (no ZooKeeper) and answers service 777
// with a stub module-0 handler that replies as the reply table says.
//
//   mf_ipc_host HOME FLAGS FIFO   prints "READY <pid> <init result>", then
//                                 runs the commands written to FIFO
//   mf_ipc_host --fd-client       prints "PID <pid>", reads the descriptor
//                                 socket to its end and prints "READ <bytes>"
//
// Commands (one a line; each answered "OK <command> <result>"):
//   reg | reg1     register the stub for module 0 | 1
//   result R       the stub's result from now on
//   slow MS        the stub sleeps MS before answering (printing "STUB <seq>"
//                  before and "SENT <seq>" after its reply)
//   exit | start   the exit | init of "trans_ipc"
//   fd             start the descriptor socket
//   pattern OFF    write 4096 bytes of pattern at pool offset OFF
//   quit           run the exits of the started rows and end (the leak
//                  check runs at the exit)
// Every log line from info up is printed as "LOG <text>"; audit records go to
// HOME/audit.log.
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/platform/communication/trans_fd_socket.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "support/mf_ipc_stub.h"
#include "ylog.h"

namespace {

std::mutex gOutLock;

void PrintLine(const std::string &line)
{
    std::lock_guard<std::mutex> guard(gOutLock);
    std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

class StdoutSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        PrintLine("LOG " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

int FdClient()
{
    PrintLine("PID " + std::to_string(getpid()));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    (void)memcpy(addr.sun_path + 1, MF_FD_SOCKET_NAME, strlen(MF_FD_SOCKET_NAME));
    auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(MF_FD_SOCKET_NAME));
    if (sock < 0 || connect(sock, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) {
        PrintLine("CONNECT FAILED");
        return 1;
    }
    size_t total = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(sock, buf, sizeof(buf))) > 0) {
        total += static_cast<size_t>(n);
    }
    PrintLine("READ " + std::to_string(total) + (n == 0 ? " EOF" : " ERROR"));
    close(sock);
    return 0;
}

int WritePattern(uint64_t offset)
{
    auto *base = static_cast<unsigned char *>(LvaShmAddr());
    if (base == nullptr || offset + 4096 > LvaShmLength()) {
        return -1;
    }
    for (uint32_t i = 0; i < 4096; ++i) {
        base[offset + i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == "--fd-client") {
        return FdClient();
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOME FLAGS FIFO | --fd-client\n", argv[0]);
        return 2;
    }
    ryx::utilities::log::YLog::InstallSink(std::make_shared<StdoutSink>(), 2, false);
    (void)YLOG_AuditInit((std::string(argv[1]) + "/audit.log").c_str(), 1 << 20, 2);
    ryx::test::MfIpcStub &stub = ryx::test::MfIpcStub::Get();
    stub.onEvent = [](const char *event, uint64_t sequence) { PrintLine(event + (" " + std::to_string(sequence))); };
    int ret = MfConfigInit(argv[1]);
    // A small pool is enough: nothing is allocated from it.
    MfConfigSettingsForTest()->fileSize = 64ULL << 20;
    uint32_t flags = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    MF_SetInitFlags(flags | MF_INIT_FLAG_LOCAL_MODE);
    uint32_t started = 0;
    for (uint32_t i = 0; ret == 0 && i < MF_LOCAL_MODULE_NUM; ++i) {
        ret = g_localMode[i].init();
        if (ret != 0) {
            break;
        }
        started = i + 1;
        if (std::string(g_localMode[i].name) == "trans_ipc") {
            break;
        }
    }
    PrintLine("READY " + std::to_string(getpid()) + " " + std::to_string(ret));
    std::ifstream commands(argv[3]);
    std::string line;
    while (std::getline(commands, line)) {
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        long long value = 0;
        words >> value;
        int result = 0;
        if (cmd == "reg" || cmd == "reg1") {
            result = MF_RegModuleIpcHandle(cmd == "reg" ? 0 : 1, ryx::test::MfIpcStub::Handle);
        } else if (cmd == "result") {
            stub.result.store(static_cast<int32_t>(value));
        } else if (cmd == "slow") {
            stub.sleepMs.store(static_cast<uint32_t>(value));
        } else if (cmd == "exit") {
            MF_IpcExit();
        } else if (cmd == "start") {
            result = MF_IpcInit();
        } else if (cmd == "fd") {
            result = MF_FdStartSocket();
        } else if (cmd == "pattern") {
            result = WritePattern(static_cast<uint64_t>(value));
        } else if (cmd == "quit") {
            for (uint32_t i = started; i > 0; --i) {
                g_localMode[i - 1].exit();
            }
            PrintLine("OK quit 0");
            ryx::utilities::log::YLog::Uninstall();
            return 0;
        } else {
            result = -100;
        }
        PrintLine("OK " + cmd + " " + std::to_string(result));
    }
    return 0;
}
