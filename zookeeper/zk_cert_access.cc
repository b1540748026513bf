// Check of the certificate text handed in by the caller: "false" or
// "ca,cert,key,encrypted password" whose three files can be read.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zookeeper/zkglue.h"

namespace {

constexpr size_t kCertParts = 4;
constexpr size_t kCertFileParts = 3;

// An empty part between two commas counts; a comma at the very end adds none.
std::vector<std::string> SplitAtCommas(const std::string &text)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos) {
            parts.push_back(text.substr(begin));
            break;
        }
        parts.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
    return parts;
}

}  // namespace

extern "C" ZKGLUE_API bool CertAccess(const char *cert)
{
    if (cert == nullptr) {
        return false;
    }
    if (std::strcmp(cert, "false") == 0) {
        return true;
    }
    std::vector<std::string> parts = SplitAtCommas(cert);
    if (parts.size() != kCertParts) {
        return false;
    }
    for (size_t i = 0; i < kCertFileParts; ++i) {
        if (access(parts[i].c_str(), R_OK) != 0) {
            return false;
        }
    }
    return true;
}
