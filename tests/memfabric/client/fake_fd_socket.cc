// Descriptor socket of fake_mf_ipc. "--fd-socket" on the command line serves
// "/fd.socket" from the start (an empty table until memfds are made).
// Commands:
//   fd memfd ID SIZE        a memfd of SIZE bytes filled with FakeFdPattern(ID, ·)
//   fd serve                binds "/fd.socket" and serves it from a thread
//   fd mode table           each connection gets the memfds (the default)
//   fd mode close           each connection is closed without data
//   fd mode count N         count N, N entries (ids 0..N-1), no descriptors
//   fd mode extra           one entry, but its descriptor passed twice
//   fd mode badid ID        the memfds' table with the first id replaced by ID
//   fd mode dup K           K entries (ids 0..K-1), all the first memfd
//   fd peek ID OFF LEN      "OK <hex>" of LEN bytes of memfd ID at OFF
//   fd served               "OK <connections answered>"
// It checks no peer group: the client's own check is what is under test.
#include "fake_fd_socket.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ryx::test::FakeFdPattern;

constexpr const char *kName = "/fd.socket";
constexpr size_t kFillerLen = 256;

struct Entry {
    uint32_t id;
    uint32_t serverFd;
};

struct State {
    std::mutex lock;
    std::map<uint32_t, int> memfds;  // descriptor id -> memfd
    std::string mode = "table";
    uint32_t arg = 0;
    std::atomic<uint64_t> served{0};
    int listener = -1;
};
State &S()
{
    static State *state = new State();  // lives as long as the accept thread
    return *state;
}

bool SendAll(int sock, const void *data, size_t len, const std::vector<int> &fds)
{
    std::vector<char> control(fds.empty() ? 0 : CMSG_SPACE(fds.size() * sizeof(int)), 0);
    auto *at = static_cast<const char *>(data);
    while (len > 0) {
        iovec iov{const_cast<char *>(at), len};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!control.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
        }
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        control.clear();
        at += sent;
        len -= static_cast<size_t>(sent);
    }
    return true;
}

// The three messages: count, table, filler with the descriptors.
void SendTable(int sock, uint32_t count, const std::vector<Entry> &entries, const std::vector<int> &fds)
{
    std::vector<char> table(sizeof(uint32_t) + entries.size() * sizeof(Entry));
    memcpy(table.data(), &count, sizeof(count));
    if (!entries.empty()) {
        memcpy(table.data() + sizeof(uint32_t), entries.data(), entries.size() * sizeof(Entry));
    }
    char filler[kFillerLen] = {0};
    (void)(SendAll(sock, &count, sizeof(count), {}) && SendAll(sock, table.data(), table.size(), {}) &&
           SendAll(sock, filler, sizeof(filler), fds));
}

void Serve(int sock)
{
    State &s = S();
    std::vector<Entry> entries;
    std::vector<int> fds;
    std::string mode;
    uint32_t arg = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        mode = s.mode;
        arg = s.arg;
        for (const auto &[id, fd] : s.memfds) {
            entries.push_back({id, static_cast<uint32_t>(fd)});
            fds.push_back(fd);
        }
    }
    if (mode == "close") {
        return;
    }
    if (mode == "count") {
        entries.clear();
        for (uint32_t i = 0; i < arg; ++i) {
            entries.push_back({i, 0});
        }
        fds.clear();
    } else if (mode == "dup" && !fds.empty()) {
        int first = fds.front();
        entries.clear();
        fds.clear();
        for (uint32_t i = 0; i < arg; ++i) {
            entries.push_back({i, static_cast<uint32_t>(first)});
            fds.push_back(first);
        }
    } else if (mode == "extra" && !fds.empty()) {
        entries.resize(1);
        fds.assign(2, fds.front());
    } else if (mode == "badid" && !entries.empty()) {
        entries.front().id = arg;
    }
    SendTable(sock, static_cast<uint32_t>(entries.size()), entries, fds);
}

void AcceptLoop(int listener)
{
    for (;;) {
        int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        Serve(sock);
        S().served.fetch_add(1);
        close(sock);
    }
}

std::string StartServing()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.listener >= 0) {
        return "OK";
    }
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, kName, strlen(kName));
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(kName));
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(sock, 256) != 0) {
        std::string why = std::string("ERR ") + strerror(errno);
        if (sock >= 0) {
            close(sock);
        }
        return why;
    }
    s.listener = sock;
    std::thread(AcceptLoop, sock).detach();
    return "OK";
}

std::string MakeMemfd(uint32_t id, uint64_t size)
{
    int fd = memfd_create("fake-media", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return std::string("ERR ") + strerror(errno);
    }
    void *at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        close(fd);
        return std::string("ERR ") + strerror(errno);
    }
    auto *bytes = static_cast<uint8_t *>(at);
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = FakeFdPattern(id, i);
    }
    munmap(at, size);
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto old = s.memfds.find(id);
    if (old != s.memfds.end()) {
        close(old->second);
    }
    s.memfds[id] = fd;
    return "OK";
}

int MemfdOf(uint32_t id)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.memfds.find(id);
    return it == s.memfds.end() ? -1 : it->second;
}

std::string Peek(uint32_t id, uint64_t offset, uint64_t len)
{
    int fd = MemfdOf(id);
    std::vector<uint8_t> buf(len);
    if (fd < 0 || pread(fd, buf.data(), len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len)) {
        return "ERR peek";
    }
    static const char *kHex = "0123456789abcdef";
    std::string out = "OK ";
    for (uint8_t b : buf) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

bool FakeFdSocketStart(int argc, char **argv)
{
    // A test that crashed must not leave the fake holding its output pipe
    // (and the namespace's "/fd.socket") open.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--fd-socket") == 0) {
            return StartServing() == "OK";
        }
    }
    return true;
}

std::string FakeFdSocketCommand(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    std::string verb;
    if (!(in >> word) || word != "fd" || !(in >> verb)) {
        return "ERR usage: " + line;
    }
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t c = 0;
    if (verb == "memfd" && in >> a >> b) {
        return MakeMemfd(static_cast<uint32_t>(a), b);
    } else if (verb == "serve") {
        return StartServing();
    } else if (verb == "mode" && in >> word) {
        State &s = S();
        std::lock_guard<std::mutex> guard(s.lock);
        s.mode = word;
        s.arg = in >> a ? static_cast<uint32_t>(a) : 0;
        return "OK";
    } else if (verb == "peek" && in >> a >> b >> c) {
        return Peek(static_cast<uint32_t>(a), b, c);
    } else if (verb == "served") {
        return "OK " + std::to_string(S().served.load());
    }
    return "ERR usage: " + line;
}
