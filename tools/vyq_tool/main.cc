// vyq_tool: encrypts passwords and files with the node's key stores and
// maintains them.
//   vyq_tool --version
//   vyq_tool DOMAIN --encrypt | DOMAIN --fileEncrypt FILE | all --updateMK
//   vyq_tool all --secureEraseAllKeystore PRIMARY STANDBY
#include <new>
#include <string>
#include <vector>

#include "tools/vyq_tool/vyq_cmd.h"
#include "tools/vyq_tool/vyq_env.h"
#include "tools/vyq_tool/vyq_log.h"
#include "tools/vyq_tool/vyq_service.h"

namespace {

// The command is the second word and the first word its first parameter,
// except for a leading "--version".
int ParseArgs(int argc, char **argv, std::string &name, std::vector<std::string> &params)
{
    if (argc <= 1) {
        return -1;
    }
    if (std::string(argv[1]) == "--version") {
        name = "--version";
        return 0;
    }
    if (argc <= 2) {
        return -1;
    }
    name = argv[2];
    params.emplace_back(argv[1]);
    for (int i = 3; i < argc; ++i) {
        params.emplace_back(argv[i]);
    }
    return 0;
}

template <typename T, typename... Args>
std::shared_ptr<T> MakeShared(Args &&...args)
{
    T *object = new (std::nothrow) T(std::forward<Args>(args)...);
    return std::shared_ptr<T>(object);
}

int Fail(const std::string &line, ryx::VyqService *service)
{
    ryx::VyqPrint(line);
    if (service != nullptr) {
        service->Finalize();
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string name;
    std::vector<std::string> params;
    if (ParseArgs(argc, argv, name, params) != 0) {
        return Fail(ryx::PARAMETERS_ERROR, nullptr);
    }
    auto env = MakeShared<ryx::VyqEnv>();
    if (!env) {
        return Fail("Failed to create VYQ environment, cause by not enough memory.", nullptr);
    }
    int ret = env->Initialize();
    if (ret != 0) {
        return Fail("Failed to initialize VYQ environment, ret:" + std::to_string(ret), nullptr);
    }
    ret = ryx::InitVyqLog(env);
    if (ret != 0) {
        return Fail("Failed to initialize VYQ log, ret:" + std::to_string(ret), nullptr);
    }
    auto service = MakeShared<ryx::VyqService>(env);
    if (!service) {
        return Fail("Failed to create VYQ service, cause by not enough memory.", nullptr);
    }
    // Every command, --version included, opens the default key stores first.
    ret = service->Initialize("", "");
    if (ret != 0) {
        return Fail("Failed to initialize VYQ service, ret:" + std::to_string(ret), nullptr);
    }
    auto manager = MakeShared<ryx::VyqCmdManager>();
    if (!manager) {
        return Fail("Failed to create VYQ command manager, cause by not enough memory.", service.get());
    }
    ret = manager->Initialize(service);
    if (ret != 0) {
        return Fail("Failed to initialize VYQ command manager, ret:" + std::to_string(ret), service.get());
    }
    std::shared_ptr<ryx::VyqCmd> cmd = manager->GetCmd(name);
    if (!cmd) {
        return Fail(ryx::PARAMETERS_ERROR, service.get());
    }
    if (cmd->Execute(params) != 0) {
        return Fail("Failed to handle command.", service.get());
    }
    service->Finalize();
    return 0;
}
