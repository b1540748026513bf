// One monitor per process: writes the run log to standard output (one
// "LOG <level> <text>" line each, flushed), the audit log to a file, starts
// the monitor and waits to be killed.
//   certwatch_peer AUDIT CERT PERIOD LEAD ROOTKEY CERTFLAG [PRIMARY STANDBY BACKUP]
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "certwatch/certwatch.h"
#include "security/encryption/cryptor.h"
#include "ylog.h"

int main(int argc, char **argv)
{
    if (argc != 7 && argc != 10) {
        std::fprintf(stderr, "usage: %s AUDIT CERT PERIOD LEAD ROOTKEY CERT [PRIMARY STANDBY BACKUP]\n", argv[0]);
        return 2;
    }
    ryx::utilities::log::YLog::InstallSink(std::make_shared<spdlog::sinks::stdout_sink_mt>(), 2, false);
    ryx::utilities::log::YLog::gLogger.load()->mLogger->set_pattern("LOG %l %v");
    if (YLOG_AuditInit(argv[1], 1 << 20, 2) != 0) {
        return 3;
    }
    if (argc == 10) {
        auto cryptor = ryx::security::Cryptor::GetCryptor(ryx::security::Cryptor::GetGVYQ());
        if (cryptor == nullptr || cryptor->Initialize(argv[7], argv[8], argv[9], 4).code != 0) {
            return 4;
        }
    }
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    ryx::security::Certwatch watch;
    watch.TimingManagement(argv[2], std::atoi(argv[3]), static_cast<unsigned>(std::atoi(argv[4])),
                           std::string(argv[5]) == "1", std::string(argv[6]) == "1");
    while (true) {
        pause();
    }
}
