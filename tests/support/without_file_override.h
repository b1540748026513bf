// A client that may not read the CA certificate it is told to trust.
//
// WithoutFileOverride: while it lives, the calling thread meets file modes as
// any user does: the capabilities that let root pass them (DAC override, DAC
// read and search) leave its effective set and come back at its end. Threads
// it starts meanwhile inherit the drop; a thread without them is unchanged.
// For a child process, DropFileOverride() gives the setpriv launcher.
//
// ClosedCa: a CA certificate in a directory such a thread or process cannot
// search, as "conf/tls" of a node set up for the daemon's user alone is to a
// client of another user.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace ryx::test {

class WithoutFileOverride {
public:
    WithoutFileOverride()
    {
        mOk = syscall(SYS_capget, &mHeader, mSaved) == 0;
        if (!mOk) {
            return;
        }
        __user_cap_data_struct dropped[2] = {mSaved[0], mSaved[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            dropped[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        }
        mOk = syscall(SYS_capset, &mHeader, dropped) == 0;
    }
    ~WithoutFileOverride()
    {
        if (mOk) {
            (void)syscall(SYS_capset, &mHeader, mSaved);
        }
    }
    WithoutFileOverride(const WithoutFileOverride &) = delete;
    WithoutFileOverride &operator=(const WithoutFileOverride &) = delete;

    bool Ok() const { return mOk; }

private:
    __user_cap_header_struct mHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct mSaved[2]{};
    bool mOk = false;
};

// setpriv arguments that start a program without those capabilities (none
// needed when this process has none to give).
inline std::vector<std::string> DropFileOverride()
{
    if (geteuid() != 0) {
        return {};
    }
    const std::string caps = "-dac_override,-dac_read_search";
    return {"/usr/bin/setpriv", "--inh-caps=" + caps, "--bounding-set=" + caps, "--"};
}

class ClosedCa {
public:
    ~ClosedCa() { (void)chmod(Dir().c_str(), 0700); }

    // The certificate in place and its directory closed (mode 0).
    bool Make() const
    {
        if (mkdir(Dir().c_str(), 0700) != 0) {
            return false;
        }
        std::ofstream(Path()) << "-----BEGIN CERTIFICATE-----\n";
        return chmod(Dir().c_str(), 0) == 0;
    }
    std::string Dir() const { return mRoot.Path() + "/tls"; }
    std::string Path() const { return Dir() + "/ca.pem"; }
    // Settings of ryx.conf or mf.conf that turn TLS on with it as the
    // clients' CA; the node's own files are never read by a client.
    std::vector<std::pair<std::string, std::string>> Settings() const
    {
        return {{"ryx.quarn.rpc.enableTLS", "true"},
                {"ryx.quarn.rpc.tls.sdk.ca.cert.path", Path()},
                {"ryx.quarn.rpc.tls.ca.cert.path", Path()},
                {"ryx.quarn.rpc.tls.cert.path", Dir() + "/node.pem"},
                {"ryx.quarn.rpc.tls.key.path", Dir() + "/node.key"},
                {"ryx.quarn.rpc.tls.key.pass.path", Dir() + "/node.pass"},
                {"ryx.quarn.rpc.tls.key.encrypted", "false"}};
    }
    // What a client's failure text says of it.
    std::string Why() const
    {
        return "TLS CA certificate path not real path. " + Path() + ": Permission denied (uid " +
               std::to_string(geteuid()) + ", gid " + std::to_string(getegid()) + ")";
    }

private:
    TempDir mRoot;
};

// Head of the text a client gives when its security could not be set up.
inline const std::string SECURITY_SET_UP_FAILED = "Failed to set up the client's security: ";

}  // namespace ryx::test
