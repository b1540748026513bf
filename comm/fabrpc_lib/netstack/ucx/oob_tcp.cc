/*
 * Carries the out-of-band TCP link beside a UCX connection. A TCPServer listens through the event
 * manager and gives each accepted socket its own set-up thread. That thread reads a two-byte
 * header and passes the connection to the server's handler, under per-peer and total admission
 * limits and a timer that shuts the socket down if set-up overruns. Accepted connections are
 * tracked in tables that callbacks hold only weakly, so a readable event calls LinkError and a
 * later clean-up releases the entry. A TCPClient connects with retries on refusal, sends the
 * header and watches its socket the same way.
 */
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// The kernel may cap the backlog below this value.
constexpr int LISTEN_BACKLOG = 65535;
// attempt counts from 0 and the test is attempt <= 2, so a refused connect is retried three times,
// after 1, 2 and 4 s: four attempts in all.
constexpr int MAX_REFUSED_RETRIES = 2;
constexpr int TRANSIENT_ACCEPT_PAUSE_MS = 20;
constexpr uint64_t MS_PER_S = 1000;
constexpr uint64_t US_PER_MS = 1000;

// Replaceable sleep for refused-connect retries, set by OobSetRetrySleep; while empty, a real
// sleep is used.
std::mutex gSleepMutex;
std::function<void(uint32_t)> gRetrySleep;

// The running set-up's marks, for ReadHeader on its thread: its header was
// read; it was dropped for a newer connection (logged once for many).
thread_local std::atomic<bool> *tSetUpHeard = nullptr;
thread_local const std::atomic<bool> *tSetUpDropped = nullptr;

// The peer address of a socket, empty when unknown.
std::string PeerIp(int fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    char text[INET_ADDRSTRLEN] = {0};
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) == nullptr) {
        // IPv4 only; set-ups whose peer is unknown all share the empty string in the per-peer
        // count.
        return std::string();
    }
    return text;
}

// True once fd has a byte (or its end) to read within limitMs.
bool WaitReadable(int fd, int limitMs)
{
    // The deadline is fixed once, so a retry after EINTR waits only for the time left; a limit of
    // 0 is an instant check. Any event poll reports, hang-up included, counts as readable.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

void RetrySleep(uint32_t seconds)
{
    std::function<void(uint32_t)> sleeper;
    {
        std::lock_guard<std::mutex> guard(gSleepMutex);
        // Copied under the lock and called outside it, so a long sleep never blocks
        // OobSetRetrySleep.
        sleeper = gRetrySleep;
    }
    if (sleeper) {
        sleeper(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

std::string ErrText()
{
    return strerror(errno);
}

void SetNoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool FillAddress(const std::string &ip, uint16_t port, sockaddr_in &addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted IPv4 text parses; a host name or an IPv6 address returns false.
    return inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
}

// The descriptor an event handler was handed; false (logged) when unusable.
bool UsableData(const EventUserData *data)
{
    if (data == nullptr) {
        RYX_LOG_ERROR("Data is nullptr.");
        return false;
    }
    if (data->mFd < 0) {
        RYX_LOG_ERROR("Data fd not exist.");
        return false;
    }
    return true;
}

bool IsTransientAcceptError(int err)
{
    // Errors tied to this one attempt or to a resource shortage, not to the listening socket
    // itself.
    return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOBUFS ||
           err == ENOMEM;
}
}  // namespace

void OobSetRetrySleep(std::function<void(uint32_t)> sleeper)
{
    std::lock_guard<std::mutex> guard(gSleepMutex);
    gRetrySleep = std::move(sleeper);
}

void OobBoundSetUpIo(int fd)
{
    struct timeval limit {};
    // Blocking recv and send on the socket then fail after SETUP_IO_LIMIT_S seconds instead of
    // waiting forever.
    limit.tv_sec = SETUP_IO_LIMIT_S;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

OOBConnection::~OOBConnection()
{
    RYX_LOG_DEBUG("OOB connection is closed");
}

void OOBConnection::SetConnErrHandler(const std::function<void()> &handler)
{
    // An empty handler is refused and the previous one is kept.
    if (!handler) {
        RYX_LOG_ERROR("Handler is nullptr.");
        return;
    }
    std::lock_guard<std::mutex> guard(mHandlerMutex);
    mConnErrHandler = handler;
}

void OOBConnection::DropConnErrHandler()
{
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> guard(mHandlerMutex);
        // The old handler is destroyed with this local after the lock is released.
        dropped.swap(mConnErrHandler);
    }
}

void OOBConnection::LinkError() const
{
    RYX_LOG_DEBUG("OOB connection is broken, so ucx connetion is broken");
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(mHandlerMutex);
        // Copied under the lock and run outside it, so the handler may itself set or drop the
        // handler without deadlock.
        handler = mConnErrHandler;
    }
    if (handler) {
        handler();
    }
}

void OOBConnection::OOBCleanUp()
{
    if (!mCleanUp) {
        return;
    }
    // Moved out first so the stored clean-up runs at most once, even if it leads back here.
    auto cleanUp = std::move(mCleanUp);
    mCleanUp = nullptr;
    cleanUp();
}

TCPConnection::~TCPConnection()
{
    RYX_LOG_DEBUG("TCPConnection is destroyed! [" << mIp << ":" << mPort << "]");
    // The connection owns its descriptor from construction on.
    if (mFd != -1) {
        close(mFd);
    }
}

int64_t TCPConnection::Send(const void *data, size_t len)
{
    // A single send call: it may send fewer than len bytes, and the raw result, negative on error,
    // goes back to the caller.
    ssize_t n = send(mFd, data, len, 0);
    if (n < 0) {
        RYX_LOG_ERROR("Failed to send, " << ErrText());
    }
    return n;
}

int64_t TCPConnection::Recv(void *buf, size_t len)
{
    // A single recv call; 0 means the peer closed.
    ssize_t n = recv(mFd, buf, len, 0);
    if (n < 0) {
        RYX_LOG_ERROR("Failed to receive, " << ErrText());
    }
    return n;
}

OOBServer::OOBServer(const std::string &ip, uint16_t port, Handler handler, EventManager *eventManager)
    : mAddress(ip + ":" + std::to_string(port)),
      mIp(ip),
      mPort(port),
      mHandler(std::move(handler)),
      mEventManager(eventManager)
{
    // Only logged: SetUpConnection checks mHandler again and refuses each connection while it is
    // empty.
    if (!mHandler) {
        RYX_LOG_ERROR("Handler is nullptr.");
    }
}

TCPServer::TCPServer(const std::string &ip, uint16_t port, Handler handler, EventManager *eventManager)
    : OOBServer(ip, port, std::move(handler), eventManager), mTables(std::make_shared<Tables>())
{
    mTables->mEventManager = eventManager;
}

TCPServer::~TCPServer()
{
    // Teardown order: stop accepting, join every set-up thread (they use this object and may add
    // to the tables), then empty the tables and fail the tracked connections.
    bool registered = false;
    {
        std::lock_guard<std::mutex> guard(mTables->mMutex);
        registered = mListenFd >= 0 && mTables->mEventIds.count(mListenFd) != 0;
    }
    if (registered && mEventManager != nullptr) {
        uint64_t listenId = 0;
        {
            std::lock_guard<std::mutex> guard(mTables->mMutex);
            listenId = mTables->mEventIds[mListenFd];
        }
        mEventManager->DelEvent(listenId, true, nullptr);
        close(mListenFd);
        mListenFd = -1;
    }
    // Set-ups already accepted finish (each is bounded) before the tables go.
    ReapSetUps(true);
    std::unordered_map<int, std::shared_ptr<OOBConnection>> connections;
    std::unordered_map<int, uint64_t> eventIds;
    {
        std::lock_guard<std::mutex> guard(mTables->mMutex);
        connections.swap(mTables->mConnections);
        eventIds.swap(mTables->mEventIds);
        // With the manager cleared, a later ServerCleanUp of a connection no longer removes
        // events.
        mTables->mEventManager = nullptr;
    }
    // Events are removed and LinkError is called outside the lock, on the swapped-out copies.
    if (registered && mEventManager != nullptr) {
        for (const auto &entry : eventIds) {
            mEventManager->DelEvent(entry.second, true, nullptr);
        }
        mEventManager = nullptr;
        for (const auto &entry : connections) {
            entry.second->LinkError();
        }
    }
    // Closes a listening socket that was never registered.
    if (mListenFd >= 0) {
        close(mListenFd);
        mListenFd = -1;
    }
}

bool TCPServer::CreateListenFd()
{
    mListenFd = socket(AF_INET, SOCK_STREAM, 0);
    if (mListenFd < 0) {
        RYX_LOG_ERROR("Failed to create socket, " << ErrText());
        return false;
    }
    auto fail = [this](const char *what) {
        RYX_LOG_ERROR(what << mIp << ":" << mPort << ", " << ErrText());
        close(mListenFd);
        mListenFd = -1;
        return false;
    };
    int one = 1;
    // SO_REUSEADDR lets a restarted server bind again while old connections on the port linger.
    if (setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        return fail("Failed to reuse address ");
    }
    sockaddr_in addr{};
    if (!FillAddress(mIp, mPort, addr)) {
        // inet_pton does not set errno for bad text, so EINVAL is set for the log.
        errno = EINVAL;
        return fail("Failed to bind to ");
    }
    if (bind(mListenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return fail("Failed to bind to ");
    }
    if (listen(mListenFd, LISTEN_BACKLOG) != 0) {
        return fail("Failed to listen on ");
    }
    EventHandlers handlers;
    handlers.mUserData.mFd = mListenFd;
    handlers.mReadHandler = [this](const EventUserData *data) { return ListenAccept(data); };
    // An id of 0 is taken as failure, also when there is no event manager. The handler captures
    // this, so the event must go before the server does, as the destructor ensures.
    uint64_t id = mEventManager != nullptr ? mEventManager->AddEvent(handlers, -1) : 0;
    if (id == 0) {
        RYX_LOG_ERROR("Server accept " << mListenFd << " failed to add event manager");
        close(mListenFd);
        mListenFd = -1;
        return false;
    }
    std::lock_guard<std::mutex> guard(mTables->mMutex);
    // The listen id is kept so the destructor can find and remove it.
    mTables->mEventIds[mListenFd] = id;
    return true;
}

bool TCPServer::ListenAccept(const EventUserData *data)
{
    if (!UsableData(data)) {
        return false;
    }
    sockaddr_in peer{};
    socklen_t peerLen = sizeof(peer);
    int fd = accept(data->mFd, reinterpret_cast<sockaddr *>(&peer), &peerLen);
    if (fd < 0) {
        // errno is saved before logging can change it.
        int err = errno;
        RYX_LOG_ERROR("Failed to accept on " << mIp << ":" << mPort << ", " << ErrText());
        if (IsTransientAcceptError(err)) {
            // Keep listening; pause so a full descriptor table does not spin the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(TRANSIENT_ACCEPT_PAUSE_MS));
            return true;
        }
        return false;
    }
    char ipText[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, ipText, sizeof(ipText));
    std::string peerIp(ipText);
    uint16_t peerPort = ntohs(peer.sin_port);
    RYX_LOG_DEBUG(mIp << ":" << mPort << " accept " << peerIp << ":" << peerPort << " fd :" << fd);
    SetNoDelay(fd);
    OobBoundSetUpIo(fd);
    std::shared_ptr<OOBConnection> conn;
    try {
        // From here the connection owns fd and closes it when its last reference goes.
        conn = std::make_shared<TCPConnection>(peerIp, peerPort, fd);
    } catch (...) {
        conn = nullptr;
    }
    if (!conn) {
        RYX_LOG_ERROR("Make connection failed.");
        close(fd);
        return true;
    }
    // Joins set-up threads that have finished, so the list does not grow with each accept.
    ReapSetUps(false);
    // A refused set-up closes the socket: conn goes with this frame.
    StartSetUp(fd, [this, conn, peerIp, peerPort, fd]() { SetUpConnection(conn, peerIp, peerPort, fd); });
    // A refused set-up still returns true, as a transient accept error does.
    return true;
}

void TCPServer::SetUpConnection(std::shared_ptr<OOBConnection> conn, const std::string &peerIp, uint16_t peerPort,
                                int fd)
{
    // Runs on the set-up thread; returning early drops this thread's reference to conn.
    uint16_t header = 0;
    if (!ReadHeader(fd, peerIp, peerPort, header)) {
        return;
    }
    conn->mHeader = header;
    // The handler runs on this thread, still bounded by the deadline timer and the socket
    // time-outs.
    if (!mHandler || !mHandler(conn)) {
        RYX_LOG_ERROR("Failed to shakehands and exchange address to " << peerIp << ":" << peerPort);
        return;
    }
    EventHandlers handlers;
    // Only a connection the handler accepted is watched for errors.
    Track(conn, fd, handlers);
}

bool TCPServer::ReadHeader(int fd, const std::string &peerIp, uint16_t peerPort, uint16_t &header)
{
    // A peer that sends nothing soon after connecting gives its set-up back
    // well before the set-up's own deadline.
    if (!WaitReadable(fd, SETUP_HEADER_LIMIT_MS)) {
        RYX_LOG_ERROR("Failed to read connection header before shakehands from " << peerIp << ":" << peerPort
                                                                                 << ", drop this connection by close");
        return false;
    }
    // All of it: a peer that closes or stops after one byte has not sent a header.
    unsigned char bytes[sizeof(header)] = {0};
    size_t got = 0;
    // Example: a peer that sends one byte and then closes makes the second recv return 0, which
    // fails. A shutdown by the deadline or by Drop, or the receive time-out, ends the loop the
    // same way.
    while (got < sizeof(bytes)) {
        ssize_t n = recv(fd, bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A dropped set-up's failure is not logged; RefuseSetUp already counted the drop.
            if (tSetUpDropped == nullptr || !tSetUpDropped->load()) {
                RYX_LOG_ERROR("Failed to read connection header before shakehands from "
                              << peerIp << ":" << peerPort << ", drop this connection by close");
            }
            return false;
        }
        got += static_cast<size_t>(n);
    }
    // The two bytes are copied as raw memory, matching the client's raw send of its uint16_t
    // mHeader.
    std::memcpy(&header, bytes, sizeof(header));
    // Once the header is heard, Silent reports false, so MakeRoomFor never drops this set-up.
    if (tSetUpHeard != nullptr) {
        tSetUpHeard->store(true);
    }
    return true;
}

void TCPServer::Track(const std::shared_ptr<OOBConnection> &conn, int fd, EventHandlers &handlers)
{
    handlers.mUserData.mFd = fd;
    std::weak_ptr<Tables> tables = mTables;
    // Any readable event on a tracked socket, data or close, is reported as a link error; the weak
    // pointer makes the callback do nothing once the tables are gone.
    handlers.mReadHandler = [tables](const EventUserData *data) { return ErrorHandler(tables, data); };
    // Without a manager the id is 0 and is stored anyway.
    uint64_t id = mEventManager != nullptr ? mEventManager->AddEvent(handlers, -1) : 0;
    conn->mCleanUp = [tables, fd, id]() { ServerCleanUp(tables, fd, id); };
    std::lock_guard<std::mutex> guard(mTables->mMutex);
    // Keyed by fd: the connection keeps the descriptor open until clean-up, so no other socket can
    // reuse the number meanwhile.
    mTables->mConnections[fd] = conn;
    mTables->mEventIds[fd] = id;
}

bool TCPServer::ErrorHandler(const std::weak_ptr<Tables> &weakTables, const EventUserData *data)
{
    if (!UsableData(data)) {
        return false;
    }
    auto tables = weakTables.lock();
    if (!tables) {
        return false;
    }
    std::shared_ptr<OOBConnection> conn;
    {
        std::lock_guard<std::mutex> guard(tables->mMutex);
        auto it = tables->mConnections.find(data->mFd);
        if (it != tables->mConnections.end()) {
            conn = it->second;
        }
    }
    // LinkError runs outside the table lock, since its handler may start a clean-up that takes the
    // lock again.
    if (conn) {
        conn->LinkError();
    }
    return false;
}

void TCPServer::ServerCleanUp(const std::weak_ptr<Tables> &weakTables, int fd, uint64_t eventId)
{
    if (fd < 0) {
        return;
    }
    auto tables = weakTables.lock();
    if (!tables) {
        return;  // the server is gone; nothing of it to release
    }
    // Declared before the guard so it is destroyed after the guard unlocks: the connection's
    // destructor, which closes the socket, never runs under the lock.
    std::shared_ptr<OOBConnection> last;
    std::lock_guard<std::mutex> guard(tables->mMutex);
    // Null once the server's destructor has cleared it.
    if (tables->mEventManager != nullptr) {
        tables->mEventManager->DelayDelEvent(eventId);
    }
    auto it = tables->mConnections.find(fd);
    if (it != tables->mConnections.end()) {
        last = std::move(it->second);  // released after the lock, by the caller's frame
        tables->mConnections.erase(it);
    }
    tables->mEventIds.erase(fd);
}

bool TCPServer::StartSetUp(int fd, std::function<void()> work)
{
    // Empty when the peer's address cannot be read.
    std::string peer = PeerIp(fd);
    {
        std::lock_guard<std::mutex> guard(mSetUpMutex);
        // MakeRoomFor counts only live set-ups; the check below also counts dropped ones whose
        // threads are still running.
        if (!MakeRoomFor(peer)) {
            RefuseSetUp("Too many connection set-ups in progress");
            return false;
        }
    }
    if (mActiveSetUps.load() >= MAX_CONCURRENT_SETUPS) {
        RefuseSetUp("Too many connection set-ups in progress");
        return false;
    }
    // The deadline shuts a duplicate of the socket down: the duplicate stays
    // open until the set-up is over, so it can never name another socket.
    auto deadline = std::make_shared<SetUpDeadline>();
    // shutdown acts on the socket, not on the descriptor, so shutting the duplicate down wakes a
    // recv blocked on fd.
    deadline->mFd = dup(fd);
    if (deadline->mFd < 0) {
        RefuseSetUp("No descriptor for a connection set-up");
        return false;
    }
    if (mEventManager != nullptr) {
        // The timer callback holds the deadline through shared ownership, not the server.
        deadline->mTimerId = mEventManager->AddTimer([deadline]() { return deadline->Expire(); },
                                                     static_cast<unsigned long>(SETUP_IO_LIMIT_S) * MS_PER_S);
    }
    // The thread sets it last, after finishing its deadline and lowering the count, so the reaper
    // joins only threads that have finished their work.
    auto done = std::make_shared<std::atomic<bool>>(false);
    ++mActiveSetUps;
    EventManager *eventManager = mEventManager;
    // The thread reaches the server only through these copies and work; the destructor joins it
    // before they go.
    std::atomic<int32_t> *active = &mActiveSetUps;
    try {
        std::lock_guard<std::mutex> guard(mSetUpMutex);
        mSetUps.push_back(SetUp{std::thread([work = std::move(work), done, deadline, eventManager, active]() {
                                    pthread_setname_np(pthread_self(), "oob-setup");
                                    // Lets ReadHeader on this thread mark the header heard and see
                                    // a drop.
                                    tSetUpHeard = &deadline->mHeard;
                                    tSetUpDropped = &deadline->mDropped;
                                    work();
                                    tSetUpHeard = nullptr;
                                    tSetUpDropped = nullptr;
                                    deadline->Finish(eventManager);
                                    --*active;
                                    done->store(true);
                                }),
                                done, deadline, peer});
    } catch (const std::exception &e) {
        // Thread creation can throw; the duplicate and timer are released, and work is destroyed
        // together with its connection, closing the socket.
        deadline->Finish(eventManager);
        --mActiveSetUps;
        RefuseSetUp(std::string("Failed to start a connection set-up, ") + e.what());
        return false;
    }
    return true;
}

bool TCPServer::MakeRoomFor(const std::string &peer)
{
    int32_t crowd = 0;
    int32_t own = 0;
    for (const auto &setUp : mSetUps) {
        if (!setUp.mDropped && !setUp.mDone->load()) {
            ++crowd;
            own += setUp.mPeer == peer ? 1 : 0;
        }
    }
    bool ownFull = own >= MAX_SETUPS_PER_PEER;
    // Room is left when this peer is under MAX_SETUPS_PER_PEER and the total is under
    // SETUP_CROWD_LIMIT.
    if (!ownFull && crowd < SETUP_CROWD_LIMIT) {
        return true;
    }
    // The oldest comes first in the list.
    for (auto &setUp : mSetUps) {
        // Skips set-ups that are finished or dropped, that sent their header or have a byte
        // waiting, and, when this peer is the one at its limit, those of other peers. Example: a
        // peer at its limit loses its own oldest silent set-up; a crowded server loses the oldest
        // silent one of any peer.
        if (setUp.mDropped || setUp.mDone->load() || (ownFull && setUp.mPeer != peer) || !setUp.mDeadline->Silent()) {
            continue;
        }
        setUp.mDropped = true;
        // The dropped thread ends once its recv fails, and it counts in mActiveSetUps until then.
        setUp.mDeadline->Drop();
        RefuseSetUp("Silent connection set-up dropped for a new one");
        // One drop admits the new set-up.
        return true;
    }
    // Every live set-up has been heard or has data waiting, so the new one is refused.
    return false;
}

bool TCPServer::SetUpDeadline::Expire()
{
    // Under the mutex so Finish cannot close the duplicate while it is being shut down.
    std::lock_guard<std::mutex> guard(mMutex);
    if (mFd >= 0) {
        RYX_LOG_ERROR("Connection set-up not done within " << SETUP_IO_LIMIT_S << " s, drop this connection");
        shutdown(mFd, SHUT_RDWR);
    }
    return false;
}

void TCPServer::SetUpDeadline::Drop()
{
    // Set before the shutdown, so ReadHeader, woken by it, finds the flag and skips its log.
    mDropped.store(true);
    std::lock_guard<std::mutex> guard(mMutex);
    if (mFd >= 0) {
        shutdown(mFd, SHUT_RDWR);
    }
}

bool TCPServer::SetUpDeadline::Silent()
{
    if (mHeard.load()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mMutex);
    // A finished set-up, whose duplicate is closed, is not silent; a zero wait checks for a
    // waiting byte without blocking.
    return mFd >= 0 && !WaitReadable(mFd, 0);
}

void TCPServer::SetUpDeadline::Finish(EventManager *eventManager)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // After this, Expire and Drop find no descriptor and do nothing.
        if (mFd >= 0) {
            close(mFd);
            mFd = -1;
        }
    }
    if (eventManager != nullptr && mTimerId != 0) {
        eventManager->DelEvent(mTimerId, false, nullptr);
    }
}

void TCPServer::RefuseSetUp(const std::string &why)
{
    // Once a second at most: a flood must not flood the log as well.
    uint64_t nowMs = RyxRpcNowUs() / US_PER_MS;
    std::lock_guard<std::mutex> guard(mRefuseMutex);
    ++mRefused;
    // The first refusal always logs. Example: after a log, 50 refusals within a second are only
    // counted; a refusal 1.2 s after that log brings the count to 51 and logs it.
    if (mLastRefuseLogMs != 0 && nowMs - mLastRefuseLogMs < MS_PER_S) {
        return;
    }
    RYX_LOG_ERROR(why << " on " << mIp << ":" << mPort << ", closed " << mRefused << " connection(s)");
    mLastRefuseLogMs = nowMs;
    mRefused = 0;
}

void TCPServer::ReapSetUps(bool all)
{
    std::list<SetUp> finished;
    {
        std::lock_guard<std::mutex> guard(mSetUpMutex);
        for (auto it = mSetUps.begin(); it != mSetUps.end();) {
            // With all set, running set-ups are joined too; each ends within its deadline.
            if (all || it->mDone->load()) {
                finished.splice(finished.end(), mSetUps, it++);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock so accepts are not held up meanwhile.
    for (auto &setUp : finished) {
        if (setUp.mThread.joinable()) {
            setUp.mThread.join();
        }
    }
}

bool TCPClient::SocketConnect(int &fd) const
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        RYX_LOG_ERROR("Failed to create socket.");
        return false;
    }
    SetNoDelay(fd);
    sockaddr_in addr{};
    // An address that does not parse fails with EINVAL on the first pass, which neither retry case
    // matches.
    bool parsed = FillAddress(mIp, mPort, addr);
    // The start of the whole attempt, sleeps included, for the cost in the failure log.
    uint64_t startMs = RyxRpcNowUs() / 1000;
    int attempt = 0;
    while (true) {
        RYX_LOG_INFO("Trying to connect to " << mIp << ":" << mPort << " with header " << mHeader);
        int rc = -1;
        if (parsed) {
            rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        } else {
            errno = EINVAL;
        }
        if (rc == 0) {
            OobBoundSetUpIo(fd);
            // The header goes as the raw two bytes of mHeader, which ReadHeader copies back with
            // memcpy; a failed send takes the error path with errno from send.
            if (send(fd, &mHeader, sizeof(mHeader), 0) < 0) {
                break;
            }
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNREFUSED && attempt <= MAX_REFUSED_RETRIES) {
            RYX_LOG_WARN("No-one listening on " << mIp << ":" << mPort << ", try again.");
            // Sleeps 1, 2 and then 4 s; the next connect uses the same descriptor.
            RetrySleep(1U << attempt);
            ++attempt;
            continue;
        }
        break;
    }
    std::string err = ErrText();
    uint64_t cost = RyxRpcNowUs() / 1000 - startMs;
    RYX_LOG_ERROR("Failed to connect to " << mIp << ":" << mPort << ", " << err << ", cost " << cost << " ms");
    close(fd);
    fd = -1;
    return false;
}

std::shared_ptr<OOBConnection> TCPClient::Connect()
{
    int fd = -1;
    if (!SocketConnect(fd)) {
        return nullptr;
    }
    try {
        // Kept in mConnection for DectecConnErr; from here the connection owns fd.
        mConnection = std::make_shared<TCPConnection>(mIp, mPort, fd);
    } catch (...) {
        close(fd);
        return nullptr;
    }
    return mConnection;
}

bool TCPClient::DectecConnErr()
{
    std::shared_ptr<OOBConnection> conn = mConnection;
    // The handler holds a strong reference, so the connection lives as long as its event is
    // registered; with no successful Connect before, this logs and returns false.
    return Watch(
        conn, mConnection ? mConnection->mFd : -1,
        [conn](const EventUserData *data) { return ErrorHandler(conn, data); }, "Add to event manager failed!");
}

bool TCPClient::Watch(const std::shared_ptr<OOBConnection> &conn, int fd, EventHandler handler, const char *failText)
{
    if (!conn || mEventManager == nullptr) {
        RYX_LOG_ERROR(failText);
        return false;
    }
    EventHandlers handlers;
    handlers.mUserData.mFd = fd;
    handlers.mReadHandler = std::move(handler);
    uint64_t id = mEventManager->AddEvent(handlers, -1);
    if (id == 0) {
        RYX_LOG_ERROR(failText);
        return false;
    }
    EventManager *eventManager = mEventManager;
    // Replaces any earlier clean-up; the new one removes the event through DelayDelEvent.
    conn->mCleanUp = [eventManager, id]() { ClientCleanUp(eventManager, id); };
    return true;
}

bool TCPClient::ErrorHandler(const std::shared_ptr<OOBConnection> &conn, const EventUserData *data)
{
    if (conn && data != nullptr) {
        // Any readable event, data or close, is reported as a link error.
        conn->LinkError();
    }
    return false;
}

void TCPClient::ClientCleanUp(EventManager *eventManager, uint64_t eventId)
{
    if (eventManager != nullptr) {
        eventManager->DelayDelEvent(eventId);
    }
}

}  // namespace ryx::rpc
