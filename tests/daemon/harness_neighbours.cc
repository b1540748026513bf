// The test harness's neighbours of the daemon: services, cryptor and
// certificate monitor that append every call, with its arguments, to the
// file named by RYXD_HARNESS_RECORD and act as the environment scripts:
//   RYXD_HARNESS_<SERVICE>_<STEP>           result word, or "throw"
//   RYXD_HARNESS_<SERVICE>_<STEP>_DELAY_MS  pause before answering
//   RYXD_HARNESS_CRYPTOR                    the cryptor's code, or "none"
//   RYXD_HARNESS_LOAD                       library loaded during the
//                                           cluster service's Initialize
// with SERVICE one of CLUSTER, CACHE, TUNING and STEP one of INITIALIZE,
// START, SHUTDOWN, UNINITIALIZE.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "daemon/daemon_neighbours.h"

namespace ryx::daemon {

namespace {

std::string Env(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    return value == nullptr ? "" : value;
}

// One write per line, so a reader never sees half a line.
void Record(const std::string &line)
{
    std::string path = Env("RYXD_HARNESS_RECORD");
    if (path.empty()) {
        return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

// Sleeps the whole pause even when a signal interrupts it.
void Pause(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

class HarnessService : public common::Service {
public:
    HarnessService(std::string name, std::string key) : mName(std::move(name)), mKey(std::move(key)) {}

    std::string Name() override { return mName; }
    common::RyxResult ProcessArgs(int, char **) override { return 0; }
    common::RyxResult Initialize() override { return Step("Initialize", "INITIALIZE"); }
    common::RyxResult Start() override { return Step("Start", "START"); }
    common::RyxResult Shutdown() override { return Step("Shutdown", "SHUTDOWN"); }
    common::RyxResult Uninitialize() override { return Step("Uninitialize", "UNINITIALIZE"); }
    void Notify(uint64_t) override {}

private:
    common::RyxResult Step(const char *step, const std::string &stepKey)
    {
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        Record(mName + " " + step + " tid=" + std::to_string(gettid()) + " core=" + std::to_string(core.rlim_cur) +
               "/" + std::to_string(core.rlim_max));
        std::string prefix = "RYXD_HARNESS_" + mKey + "_" + stepKey;
        if (mKey == "CLUSTER" && stepKey == "INITIALIZE" && !Env("RYXD_HARNESS_LOAD").empty()) {
            void *handle = dlopen(Env("RYXD_HARNESS_LOAD").c_str(), RTLD_NOW);
            Record(std::string("load ") + (handle != nullptr ? "ok" : dlerror()));
        }
        std::string delay = Env(prefix + "_DELAY_MS");
        if (!delay.empty()) {
            Pause(std::stol(delay));
        }
        std::string answer = Env(prefix);
        if (answer == "throw") {
            throw std::runtime_error("boom");
        }
        return answer.empty() ? 0 : static_cast<common::RyxResult>(std::stoul(answer));
    }

    std::string mName;
    std::string mKey;
};

}  // namespace

common::Ref<common::Service> CreateClusterService()
{
    return common::MakeRef<HarnessService>("cluster", "CLUSTER");
}

common::Ref<common::Service> CreateCacheService()
{
    return common::MakeRef<HarnessService>("Quarn", "CACHE");
}

common::Ref<common::Service> CreateTuningService()
{
    return common::MakeRef<HarnessService>("tuning", "TUNING");
}

bool InitializeKeyCryptor(const std::string &primary, const std::string &standby, const std::string &backup,
                          uint32_t domainCount, uint32_t &code)
{
    std::string answer = Env("RYXD_HARNESS_CRYPTOR");
    Record("cryptor " + primary + " " + standby + " " + backup + " " + std::to_string(domainCount));
    if (answer == "none") {
        return false;
    }
    code = answer.empty() ? 0 : static_cast<uint32_t>(std::stoul(answer));
    return true;
}

void StartCertWatch(const std::string &certPath, int32_t period, uint32_t lead, bool checkRootKey, bool checkCert)
{
    Record("certwatch path=" + certPath + " period=" + std::to_string(period) + " lead=" + std::to_string(lead) +
           " rootKey=" + (checkRootKey ? "true" : "false") + " cert=" + (checkCert ? "true" : "false"));
}

}  // namespace ryx::daemon
