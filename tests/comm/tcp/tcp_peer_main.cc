// A node-query style server in a process of its own:
//   tcp_peer LOGFILE [OPTION...]   prints "READY <port>" once it serves, then
//   runs until killed. Options:
//     big=BYTES   a service "/big" replies BYTES of 'x' (then the NUL);
//     nofile=N    once serving, only N descriptors more than are open may be opened;
//     silent      a port that takes connections but never reads or answers.
#include <dirent.h>
#include <spdlog/logger.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "comm/tcp/tcp_server.h"
#include "node_json.h"
#include "tcp_test_util.h"
#include "ylog.h"

namespace {

[[noreturn]] void Serve(uint16_t port)
{
    std::printf("READY %u\n", port);
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

// The limit at which exactly `more` descriptors can still be opened: new
// descriptors take the lowest free numbers, and open ones above the limit stay.
long LimitLeaving(long more)
{
    std::set<long> open;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.' && std::strtol(entry->d_name, nullptr, 10) != dirfd(dir)) {
            open.insert(std::strtol(entry->d_name, nullptr, 10));
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    long number = 0;
    for (long free = 0; free < more; ++number) {
        free += open.count(number) == 0 ? 1 : 0;
    }
    return number;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || YLOG_Init(YLOG_TYPE_FILE, 1, argv[1], 1 << 20, 2) != 0) {
        std::fprintf(stderr, "usage: tcp_peer LOGFILE [big=BYTES] [nofile=N] [silent]\n");
        return 2;
    }
    size_t bigBytes = 0;
    long moreDescriptors = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "big=", 4) == 0) {
            bigBytes = std::strtoul(argv[i] + 4, nullptr, 10);
        } else if (std::strncmp(argv[i], "nofile=", 7) == 0) {
            moreDescriptors = std::strtol(argv[i] + 7, nullptr, 10);
        } else if (std::strcmp(argv[i], "silent") == 0) {
            static ryx::test::HeldPort held;
            Serve(held.Port());
        }
    }
    // Every line reaches the file at once: the test reads it while we run.
    ryx::utilities::log::YLog::gLogger.load()->mLogger->flush_on(spdlog::level::trace);
    const std::string nodes = ryx::test::NodesJson();
    const std::string big(bigBytes, 'x');
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = ryx::test::FreePort();
        auto server = std::make_unique<ryx::rpc::TcpServer>("shuffle_tcp_service", "127.0.0.1", port);
        server->AddService(std::make_shared<ryx::rpc::TcpService>(
            "/ws/v1/ryx/shuffle/statistics/nodes",
            [&nodes](std::string, const std::shared_ptr<ryx::rpc::TcpContext> &c) { c->Reply(nodes); }));
        server->AddService(std::make_shared<ryx::rpc::TcpService>(
            "/AuthAuthen", [](std::string path, const std::shared_ptr<ryx::rpc::TcpContext> &c) {
                c->Reply(path + "|" + c->GetBodyData());
            }));
        if (bigBytes > 0) {
            server->AddService(std::make_shared<ryx::rpc::TcpService>(
                "/big", [&big](std::string, const std::shared_ptr<ryx::rpc::TcpContext> &c) { c->Reply(big); }));
        }
        if (server->Start()) {
            if (moreDescriptors >= 0) {
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = static_cast<rlim_t>(LimitLeaving(moreDescriptors));
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                    return 3;
                }
            }
            Serve(port);
        }
    }
    return 1;
}
