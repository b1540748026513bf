/*
 * Implements the key tool's commands and the table that finds them. VyqCmdManager::Initialize
 * builds one instance per option word, and all of them share one VyqService. main picks a command
 * by the second command-line word and passes Execute the other words, with the first word (a
 * domain id or "all") as params[0]. Each Execute checks its parameter count and values, calls one
 * service method and prints a single result line, returning 0 or -1.
 */
#include "tools/vyq_tool/vyq_cmd.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "chkmem.h"
#include "tools/vyq_tool/vyq_log.h"
#include "tools/vyq_tool/vyq_service.h"
#include "tools/vyq_tool/vyq_util.h"

namespace ryx {

// Printed by the base Execute, and by main when the words cannot be parsed or name no command.
const char *const PARAMETERS_ERROR =
    "Parameters error. [--encrypt | --fileEncrypt | --secureEraseAllKeystore | --updateMK | --version]";

namespace {

constexpr int MAX_DOMAIN_ID = 3;
// Holds at most 31 characters plus the terminator, because ReadPassword refuses input that reaches
// size - 1, here 32.
constexpr int PASSWORD_BUFFER = 33;

void Wipe(char *buffer, int size)
{
    (void)memset_s(buffer, static_cast<size_t>(size), 0, static_cast<size_t>(size));
}

// Allocates without throwing, so Initialize can log which class failed. The object is first owned
// as shared_ptr<Cmd>, so the deleter kept after the conversion deletes it as Cmd even though it is
// held through VyqCmd.
template <typename Cmd>
std::shared_ptr<VyqCmd> Make(const std::shared_ptr<VyqService> &service)
{
    Cmd *cmd = new (std::nothrow) Cmd(service);
    return cmd == nullptr ? nullptr : std::shared_ptr<VyqCmd>(std::shared_ptr<Cmd>(cmd));
}

}  // namespace

void VyqPrint(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int VyqCmd::Execute(const std::vector<std::string> &)
{
    VyqPrint(PARAMETERS_ERROR);
    return -1;
}

int VyqCmd::ParseDomainId(const std::string &text, int &domain)
{
    int value = 0;
    if (StringToInt(text, value) != 0) {
        VyqPrint("DomainId parameter error.");
        return -1;
    }
    domain = value;
    // For example "4" is refused, while "0" passes and makes the service use the TLS-key domain.
    if (value > MAX_DOMAIN_ID) {
        VyqPrint("DomainId parameter error.");
        return -1;
    }
    return 0;
}

int VyqCmd::ParseDomainParams(const std::vector<std::string> &params, size_t count, int &domain)
{
    if (params.size() != count) {
        VyqPrint("Parameter number error.");
        return -1;
    }
    if (ParseDomainId(params[0], domain) != 0) {
        VyqPrint("Failed to parse domain id.");
        return -1;
    }
    return 0;
}

int ShowVersionCmd::Execute(const std::vector<std::string> &params)
{
    if (!params.empty()) {
        VyqPrint("Parameter number error.");
        return -1;
    }
    VyqPrint(mService->GetVersionInfo());
    return 0;
}

int EncryptKeyCmd::Execute(const std::vector<std::string> &params)
{
    int domain = 0;
    if (ParseDomainParams(params, 1, domain) != 0) {
        return -1;
    }
    // Both buffers start zeroed, and every exit below leaves them zeroed: on success GetPassword
    // clears second and this method clears first.
    char first[PASSWORD_BUFFER];
    char second[PASSWORD_BUFFER];
    Wipe(first, PASSWORD_BUFFER);
    Wipe(second, PASSWORD_BUFFER);
    if (GetPassword(first, second, PASSWORD_BUFFER) != 0) {
        return -1;
    }
    // The std::string copy is wiped right after the service call, whatever its result.
    std::string password(first);
    std::string cipher;
    int ret = mService->EncryptKey(domain, password, cipher);
    WipeString(password);
    Wipe(first, PASSWORD_BUFFER);
    if (ret != 0) {
        VyqPrint("Failed to encrypt key, ret:");
        return -1;
    }
    VyqPrint(cipher);
    return 0;
}

int EncryptKeyCmd::GetPassword(char *first, char *second, int size)
{
    struct termios working;
    struct termios saved;
    (void)tcgetattr(STDIN_FILENO, &working);
    (void)tcgetattr(STDIN_FILENO, &saved);
    // Only echo is turned off. Canonical line input stays, so reads still end at Enter while the
    // typed characters are not shown.
    working.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &working);
    if (ReadPassword(first, size, true) != 0) {
        VyqPrint("Get password failed.");
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        Wipe(first, size);
        return -1;
    }
    if (ReadPassword(second, size, false) != 0) {
        VyqPrint("Get password failed.");
        Wipe(first, size);
        Wipe(second, size);
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        return -1;
    }
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The terminal is restored before the comparison, so a mismatch message prints with echo back
    // on.
    if (std::strcmp(first, second) != 0) {
        Wipe(first, size);
        Wipe(second, size);
        VyqPrint("Password not match, please input right password.");
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        return -1;
    }
    Wipe(second, size);
    return 0;
}

int EncryptKeyCmd::ReadPassword(char *buffer, int size, bool first)
{
    VyqPrint(first ? "Please input the password to encrypt:" : "Please input the password to encrypt again:");
    int stored = 0;
    while (stored < size - 1) {
        char c = '\0';
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1 && (c == '\n' || c == '\r' || c == '\0')) {
            break;
        }
        // The end of input stores nothing but does not stop the count.
        if (n == 1) {
            buffer[stored] = c;
        }
        ++stored;
    }
    // An Enter with nothing before it ends the loop with stored at 0.
    if (stored == 0) {
        VyqPrint("Input key can not be empty.");
        return -1;
    }
    buffer[stored] = '\0';
    // Reaching the bound means no line end came in time. With size 33, 32 characters fill the loop
    // and are refused, while 31 characters and Enter are accepted.
    if (stored == size - 1) {
        VyqPrint("Input key is too long.");
        return -1;
    }
    return 0;
}

int EncryptFileCmd::Execute(const std::vector<std::string> &params)
{
    int domain = 0;
    if (ParseDomainParams(params, 2, domain) != 0) {
        return -1;
    }
    std::string path;
    // The second parameter is the file and the first is the domain; the file is resolved to its
    // real path before the service sees it.
    if (GetRealPath(params[1], path) != 0) {
        VyqPrint("Parameter error, file path error.");
        return -1;
    }
    if (mService->EncryptFile(domain, path) != 0) {
        VyqPrint("Failed to encrypt file");
        return -1;
    }
    VyqPrint("Encrypted file successfully.");
    return 0;
}

int UpdateMKCmd::Execute(const std::vector<std::string> &params)
{
    // The only accepted form is "all --updateMK", which renews the key in every domain.
    if (params.size() != 1 || params[0] != "all") {
        VyqPrint("Parameter error.");
        return -1;
    }
    if (mService->UpdateMasterKey() != 0) {
        VyqPrint("Failed to update master key");
        return -1;
    }
    VyqPrint("Updated master key successfully.");
    return 0;
}

int EraseKeyStoreCmd::Execute(const std::vector<std::string> &params)
{
    if (params.size() != 3 || params[0] != "all") {
        VyqPrint("Parameter error.");
        return -1;
    }
    std::string primary;
    std::string standby;
    if (GetRealPath(params[1], primary) != 0 || GetRealPath(params[2], standby) != 0) {
        VyqPrint("file path is invalid");
        return -1;
    }
    if (mService->SecureEraseAllKeyStore(primary, standby) != 0) {
        VyqPrint("Failed to secure erase all key stores, ret:");
        return -1;
    }
    VyqPrint("Secure erased all key stores successfully.");
    return 0;
}

int VyqCmdManager::Initialize(std::shared_ptr<VyqService> service)
{
    using Maker = std::shared_ptr<VyqCmd> (*)(const std::shared_ptr<VyqService> &);
    // Each row gives the option word, the class name used only in the failure log, and the
    // factory.
    const struct {
        const char *name;
        const char *className;
        Maker make;
    } table[] = {
        {"--version", "ShowVersionCmd", Make<ShowVersionCmd>},
        {"--encrypt", "EncryptKeyCmd", Make<EncryptKeyCmd>},
        {"--fileEncrypt", "EncryptFileCmd", Make<EncryptFileCmd>},
        {"--updateMK", "UpdateMKCmd", Make<UpdateMKCmd>},
        {"--secureEraseAllKeystore", "EraseKeyStoreCmd", Make<EraseKeyStoreCmd>},
    };
    // Stops at the first allocation failure, and main then ends the run without running a command.
    for (const auto &entry : table) {
        std::shared_ptr<VyqCmd> cmd = entry.make(service);
        if (!cmd) {
            VYQ_LOG_ERROR("Failed to create " + std::string(entry.className) + " cmd.");
            return -1;
        }
        mCmds.emplace(entry.name, std::move(cmd));
    }
    return 0;
}

std::shared_ptr<VyqCmd> VyqCmdManager::GetCmd(const std::string &name) const
{
    // An unknown word yields null, which main answers with PARAMETERS_ERROR.
    auto found = mCmds.find(name);
    return found == mCmds.end() ? nullptr : found->second;
}

}  // namespace ryx
