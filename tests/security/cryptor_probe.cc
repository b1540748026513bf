// Prints the messages of the four user-bound cryptor operations; run without
// USER in its environment.
#include <cstdio>

#include "security/encryption/cryptor.h"

int main()
{
    auto c = ryx::security::Cryptor::GetCryptor(ryx::security::Cryptor::GetGVYQ());
    char *out = nullptr;
    int length = 0;
    bool expired = false;
    printf("%s\n", c->Encrypt(0, "x", 1, &out).message.c_str());
    printf("%s\n", c->Decrypt(0, "x", &out, &length).message.c_str());
    printf("%s\n", c->ReEncrypt(0, "x", &out).message.c_str());
    printf("%s\n", c->IsRootKeyExpired(&expired, 1).message.c_str());
    return out == nullptr ? 0 : 1;
}
