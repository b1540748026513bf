// Out-of-band channel: a plain socket over which two processes swap their
// UCX worker addresses. Afterwards it carries nothing; when its socket turns
// readable the peer counts as gone and the UCX connection on it breaks.
//
// Server side: the event thread only accepts; each set-up (header, address
// exchange, handshake) runs on a set-up thread of its own, so a silent peer
// never holds the event thread. At most MAX_CONCURRENT_SETUPS run at once.
// Every set-up read and write on both sides is bounded by SETUP_IO_LIMIT_S,
// and a server-side set-up as a whole too; on expiry it fails as any short
// read does. The header must come within SETUP_HEADER_LIMIT_MS. So that
// silent peers cannot hold every set-up, a new connection finding
// SETUP_CROWD_LIMIT set-ups running, or MAX_SETUPS_PER_PEER of its own
// address, drops the oldest silent one (no header, no byte waiting) of that
// kind, and is refused only when there is none.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/event_manager.h"

namespace ryx::rpc {

constexpr int SETUP_IO_LIMIT_S = 5;
// Set-ups of one server running at once; beyond it new sockets are closed.
constexpr int32_t MAX_CONCURRENT_SETUPS = 64;
// From here on silent set-ups give way to new connections; the rest of the
// room is for those being dropped to end.
constexpr int32_t SETUP_CROWD_LIMIT = 48;
constexpr int32_t MAX_SETUPS_PER_PEER = 32;
constexpr int SETUP_HEADER_LIMIT_MS = 1000;

class FABRPC_API OOBConnection {
public:
    OOBConnection(std::string ip, uint16_t port) : mIp(std::move(ip)), mPort(port) {}
    virtual ~OOBConnection();
    virtual int64_t Send(const void *data, size_t len) { return 0; }
    virtual int64_t Recv(void *buf, size_t len) { return 0; }
    virtual bool EnableSSL() const { return false; }

    // An empty handler is refused; the old one stays.
    void SetConnErrHandler(const std::function<void()> &handler);
    // Disarms the handler: whatever it holds is released now, not with the last reference to this connection.
    void DropConnErrHandler();
    // Runs the handler on a copy, so what it holds stays alive while it runs.
    void LinkError() const;
    // Runs the clean-up once.
    void OOBCleanUp();

    std::string mIp;
    uint16_t mPort;
    uint16_t mHeader = 0;
    std::function<void()> mCleanUp;

private:
    mutable std::mutex mHandlerMutex;
    std::function<void()> mConnErrHandler;
};

class FABRPC_API TCPConnection : public OOBConnection {
public:
    TCPConnection(std::string ip, uint16_t port, int fd) : OOBConnection(std::move(ip), port), mFd(fd) {}
    ~TCPConnection() override;
    int64_t Send(const void *data, size_t len) override;
    int64_t Recv(void *buf, size_t len) override;

    int mFd;
};

class FABRPC_API OOBServer {
public:
    using Handler = std::function<bool(std::shared_ptr<OOBConnection>)>;

    OOBServer(const std::string &ip, uint16_t port, Handler handler, EventManager *eventManager);
    virtual ~OOBServer() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;

    std::string mAddress;
    std::string mIp;
    uint16_t mPort;
    Handler mHandler;
    EventManager *mEventManager;
};

class FABRPC_API TCPServer : public OOBServer {
public:
    TCPServer(const std::string &ip, uint16_t port, Handler handler, EventManager *eventManager);
    // Stops listening, waits for running set-ups, reports LinkError on every
    // connection it still holds.
    ~TCPServer() override;
    bool Start() override { return CreateListenFd(); }
    void Stop() override {}
    virtual bool ListenAccept(const EventUserData *data);

protected:
    // What the connections' clean-up reaches; it outlives the server, so a
    // connection released after the server is gone touches nothing freed.
    struct Tables {
        std::mutex mMutex;
        std::unordered_map<int, std::shared_ptr<OOBConnection>> mConnections;
        std::unordered_map<int, uint64_t> mEventIds;
        EventManager *mEventManager = nullptr;
    };

    bool CreateListenFd();
    // Header, handler and watch of one accepted connection; runs on a set-up thread.
    virtual void SetUpConnection(std::shared_ptr<OOBConnection> conn, const std::string &peerIp, uint16_t peerPort,
                                 int fd);
    // Bound to the tables, not to the server: a watch being dropped may still
    // run while the server goes away.
    static bool ErrorHandler(const std::weak_ptr<Tables> &tables, const EventUserData *data);
    // The 2-byte connection header; false (logged) when it cannot be read.
    static bool ReadHeader(int fd, const std::string &peerIp, uint16_t peerPort, uint16_t &header);
    // Watches fd for the broken link (plus whatever handlers already holds) and
    // keeps conn in the tables until its clean-up.
    void Track(const std::shared_ptr<OOBConnection> &conn, int fd, EventHandlers &handlers);
    static void ServerCleanUp(const std::weak_ptr<Tables> &tables, int fd, uint64_t eventId);
    // Runs work on a set-up thread of its own under the set-up deadline of fd.
    // False (logged, rate-limited) when refused: too many set-ups, no thread.
    bool StartSetUp(int fd, std::function<void()> work);
    void ReapSetUps(bool all);

    int mListenFd = -1;
    std::shared_ptr<Tables> mTables;

private:
    // One deadline for a whole set-up: on expiry the socket is shut down, so
    // whatever read or write the set-up is in fails at once.
    struct SetUpDeadline {
        bool Expire();
        // Shuts the socket down now, for a newer connection.
        void Drop();
        // No header read yet and no byte waiting to be read.
        bool Silent();
        void Finish(EventManager *eventManager);

        std::mutex mMutex;
        int mFd = -1;  // a duplicate of the set-up's socket until Finish closes it
        uint64_t mTimerId = 0;
        std::atomic<bool> mHeard{false};
        std::atomic<bool> mDropped{false};
    };
    struct SetUp {
        std::thread mThread;
        std::shared_ptr<std::atomic<bool>> mDone;
        std::shared_ptr<SetUpDeadline> mDeadline;
        std::string mPeer;
        bool mDropped = false;
    };
    void RefuseSetUp(const std::string &why);
    // Under mSetUpMutex: makes room for a new set-up from peer, dropping the
    // oldest silent one where the crowd or the peer's share is full; false
    // when no room can be made.
    bool MakeRoomFor(const std::string &peer);

    std::mutex mSetUpMutex;
    std::list<SetUp> mSetUps;
    std::atomic<int32_t> mActiveSetUps{0};
    std::mutex mRefuseMutex;
    uint64_t mLastRefuseLogMs = 0;
    uint64_t mRefused = 0;
};

class FABRPC_API OOBClient {
public:
    OOBClient(std::string ip, uint16_t port, EventManager *eventManager)
        : mIp(std::move(ip)), mPort(port), mEventManager(eventManager)
    {}
    virtual ~OOBClient() = default;
    virtual std::shared_ptr<OOBConnection> Connect() { return nullptr; }

    std::string mIp;
    uint16_t mPort;
    uint16_t mHeader = 0;
    EventManager *mEventManager;
};

class FABRPC_API TCPClient : public OOBClient {
public:
    TCPClient(std::string ip, uint16_t port, EventManager *eventManager) : OOBClient(std::move(ip), port, eventManager)
    {}
    ~TCPClient() override = default;
    std::shared_ptr<OOBConnection> Connect() override;
    // Arms the watch on the last connection's socket; false when refused.
    virtual bool DectecConnErr();

    static bool ErrorHandler(const std::shared_ptr<OOBConnection> &conn, const EventUserData *data);
    static void ClientCleanUp(EventManager *eventManager, uint64_t eventId);

protected:
    bool SocketConnect(int &fd) const;
    // Arms handler on conn's socket and gives conn the clean-up that disarms it.
    bool Watch(const std::shared_ptr<OOBConnection> &conn, int fd, EventHandler handler, const char *failText);

    std::shared_ptr<TCPConnection> mConnection;
};

// Tests replace the sleep between refused connect attempts (argument: seconds).
FABRPC_API void OobSetRetrySleep(std::function<void(uint32_t)> sleeper);
// Bounds the set-up reads and writes of a socket (both directions).
void OobBoundSetUpIo(int fd);

}  // namespace ryx::rpc
