// Class-wide state of the cryptor. Every library that carries the cryptor
// defines these with default visibility, so the first copy loaded serves the
// whole process.
#include <cstdlib>

#include "security/encryption/vyq_cryptor.h"

namespace ryx::security {

const char *g_userName = std::getenv("USER");
KeInitConfig *g_vyqConfig = nullptr;
std::atomic<int> VyqCryptor::mCount{0};
std::mutex VyqCryptor::mVyqMutex;

const std::string &Cryptor::GetGVYQ()
{
    static const std::string name = "vyq";
    return name;
}

}  // namespace ryx::security
