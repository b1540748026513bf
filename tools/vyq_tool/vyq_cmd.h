// The key tool's commands and their table. Each command takes its
// parameters as the command line gives them and prints its own short line.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ryx {

class VyqService;

class VyqCmd {
public:
    explicit VyqCmd(std::shared_ptr<VyqService> service) : mService(std::move(service)) {}
    // Prints the parameters-error line.
    virtual int Execute(const std::vector<std::string> &params);

protected:
    // Domains above 3 are refused; there is no lower bound.
    int ParseDomainId(const std::string &text, int &domain);
    // Exactly count parameters, the first a domain id; prints why not.
    int ParseDomainParams(const std::vector<std::string> &params, size_t count, int &domain);

    std::shared_ptr<VyqService> mService;
};

class ShowVersionCmd : public VyqCmd {
public:
    using VyqCmd::VyqCmd;
    int Execute(const std::vector<std::string> &params) override;
};

class EncryptKeyCmd : public VyqCmd {
public:
    using VyqCmd::VyqCmd;
    int Execute(const std::vector<std::string> &params) override;

private:
    int GetPassword(char *first, char *second, int size);
    int ReadPassword(char *buffer, int size, bool first);
};

class EncryptFileCmd : public VyqCmd {
public:
    using VyqCmd::VyqCmd;
    int Execute(const std::vector<std::string> &params) override;
};

class UpdateMKCmd : public VyqCmd {
public:
    using VyqCmd::VyqCmd;
    int Execute(const std::vector<std::string> &params) override;
};

class EraseKeyStoreCmd : public VyqCmd {
public:
    using VyqCmd::VyqCmd;
    int Execute(const std::vector<std::string> &params) override;
};

class VyqCmdManager {
public:
    int Initialize(std::shared_ptr<VyqService> service);
    std::shared_ptr<VyqCmd> GetCmd(const std::string &name) const;

private:
    std::map<std::string, std::shared_ptr<VyqCmd>> mCmds;
};

// Prints one line and flushes it.
void VyqPrint(const std::string &line);

extern const char *const PARAMETERS_ERROR;

}  // namespace ryx
