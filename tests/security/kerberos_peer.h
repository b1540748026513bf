// A forked peer that plays one side of the Kerberos exchange in a process of
// its own (the in-memory keytab, cache and environment are process-wide).
// Requests and replies cross a socketpair as length-prefixed fields.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::test {

using Bytes = std::vector<uint8_t>;

struct PeerReply {
    int32_t code = -1000;
    std::string message;
    Bytes token;            // client token, or the server's reply token
    std::string principal;  // the server's authenticated client principal
};

class KerberosPeer {
public:
    enum Op : uint32_t {
        CLIENT_INIT = 1,     // client principal, server principal, keytab bytes
        CLIENT_GET_CRED,     // -> token
        CLIENT_AUTH_SERVER,  // server token
        CLIENT_DROP,         // destroys the client object
        SERVER_INIT,         // principal, keytab bytes
        SERVER_AUTH,         // client token -> reply token, principal
        ZK_LOGIN,            // principal, keytab bytes: a login under the ZooKeeper names
    };

    KerberosPeer();
    ~KerberosPeer();
    KerberosPeer(const KerberosPeer &) = delete;
    KerberosPeer &operator=(const KerberosPeer &) = delete;

    bool Running() const { return mPid > 0; }
    PeerReply Call(Op op, const std::vector<Bytes> &fields = {});

private:
    pid_t mPid = -1;
    int mFd = -1;
};

// The same operations in the calling process, for the side a test drives
// itself.
class PeerSide {
public:
    PeerSide();
    ~PeerSide();
    PeerReply Handle(uint32_t op, const std::vector<Bytes> &fields);

private:
    struct State;
    State *mState;
};

Bytes ToBytes(const std::string &text);

}  // namespace ryx::test
