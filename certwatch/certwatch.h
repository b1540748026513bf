// The expiry monitor of the node daemon: one detached thread that checks the
// TLS certificate file and the key store's root key once per period and
// writes an audit record and a log line for each check.
//
// Started at most once per process (the thread reads the watched path for
// the rest of the process's life); nothing stops it.
#pragma once

#include <cstdint>
#include <string>

#define CERTWATCH_API __attribute__((visibility("default")))

namespace ryx::security {

class CERTWATCH_API Certwatch {
public:
    virtual ~Certwatch() = default;

    // Starts the monitor thread "certWatch". An empty path starts nothing,
    // whatever the flags say. The period is in seconds (a pause of at least
    // one second follows every cycle), the lead in days. A thread that cannot
    // be created leaves by the standard library's exception.
    void TimingManagement(const std::string &certPath, int period, unsigned int lead, bool checkRootKey,
                          bool checkCert) const;
};

// The monitor thread's body; never returns.
CERTWATCH_API void IsExpiredCheck(int period, unsigned int lead, const char *certPath, bool checkRootKey,
                                  bool checkCert);

}  // namespace ryx::security

// Prints the library's version record; returns the last printf result.
extern "C" CERTWATCH_API int CertwatchVersion(void);
