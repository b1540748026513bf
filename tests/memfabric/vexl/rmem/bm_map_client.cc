// A co-located client of the mapping test: takes the descriptor table from
// the descriptor socket, maps an object's triples over one reserved range,
// checks the pattern, writes one byte and prints "OK".
//
//   bm_map_client LENGTH SEED POKE_OFFSET ID:OFFSET:LEN...
//
// As a holder ("hold" first) it keeps the mapping, prints "MAPPED" and
// answers lines on its input: "write" fills the first 4 KiB with 0xEE
// ("WROTE"); "check" prints "KEPT" while the mapping still holds the pattern
// (and its own write), else "CHANGED <offset>".
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "memfabric/platform/communication/trans_ipc_msg.h"

namespace {

// Loops because a stream socket may return fewer bytes than asked; a zero read (peer closed) or an
// error returns false, so a short table fails instead of being used.
bool ReadFull(int fd, void *buf, size_t len)
{
    auto *at = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, at, len);
        if (n <= 0) {
            return false;
        }
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Results go to stdout, where the test reads them, and the 1 becomes main's exit code.
int Fail(const char *why)
{
    printf("FAIL %s\n", why);
    return 1;
}

// After "write", bytes [0, 4096) hold 0xEE, and "check" expects 0xEE there instead of the pattern.
constexpr uint64_t HOLDER_WRITE = 4096;

// Uses the same formula as Pattern in bm_local_env.h, so byte i matches what the test filled; e.g.
// i=1, seed=2 gives 131+14+0=145.
uint8_t PatternAt(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

// Serves commands until stdin closes; wrote stays set, so every later check expects the 0xEE
// prefix, and the mapping stays in place until the process exits.
int Hold(uint8_t *bytes, uint64_t length, uint64_t seed)
{
    printf("MAPPED\n");
    fflush(stdout);
    bool wrote = false;
    char line[64];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        if (strncmp(line, "write", 5) == 0) {
            memset(bytes, 0xEE, HOLDER_WRITE);
            wrote = true;
            printf("WROTE\n");
        } else if (strncmp(line, "check", 5) == 0) {
            uint64_t i = 0;
            for (; i < length; ++i) {
                uint8_t want = wrote && i < HOLDER_WRITE ? 0xEE : PatternAt(i, seed);
                if (bytes[i] != want) {
                    break;
                }
            }
            if (i == length) {
                printf("KEPT\n");
            } else {
                // Reports the first offset that differs from the expected byte.
                printf("CHANGED %llu\n", static_cast<unsigned long long>(i));
            }
        }
        // Flushes after each command so a test driving the pipe gets the reply without waiting for
        // the buffer to fill.
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Dropping "hold" shifts argv so the remaining arguments keep the positions of the plain form.
    bool hold = argc > 1 && strcmp(argv[1], "hold") == 0;
    if (hold) {
        --argc;
        ++argv;
    }
    if (argc < 5) {
        return Fail("usage");
    }
    uint64_t length = strtoull(argv[1], nullptr, 0);
    uint64_t seed = strtoull(argv[2], nullptr, 0);
    uint64_t poke = strtoull(argv[3], nullptr, 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed first byte of sun_path makes this an abstract socket name; the address length
    // counts that byte and the name, without a terminator.
    memcpy(addr.sun_path + 1, MF_FD_SOCKET_NAME, strlen(MF_FD_SOCKET_NAME));
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(MF_FD_SOCKET_NAME));
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        return Fail("connect");
    }
    uint32_t count = 0;
    uint32_t again = 0;
    // The header is count followed by a second word that is read but not used; count is capped at
    // 16, which bounds the table and the control buffer.
    if (!ReadFull(sock, &count, sizeof(count)) || !ReadFull(sock, &again, sizeof(again)) || count == 0 || count > 16) {
        return Fail("count");
    }
    // Each descriptor has two table words; only the first, the id used as the key in fds, is used
    // here.
    std::vector<uint32_t> pairs(count * 2);
    if (!ReadFull(sock, pairs.data(), pairs.size() * sizeof(uint32_t))) {
        return Fail("table");
    }
    char filler[MF_FD_FILLER_LEN];
    iovec iov{filler, sizeof(filler)};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    // The descriptors come as SCM_RIGHTS ancillary data on a message of MF_FD_FILLER_LEN filler
    // bytes; a shorter message fails.
    if (recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(MF_FD_FILLER_LEN)) {
        return Fail("descriptors");
    }
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
        return Fail("rights");
    }
    std::map<uint32_t, int> fds;
    for (uint32_t i = 0; i < count; ++i) {
        int fd = -1;
        memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        // The i-th descriptor goes with the i-th table id; if an id repeats, the later descriptor
        // replaces the earlier one.
        fds[pairs[i * 2]] = fd;
    }
    close(sock);

    uint64_t page = static_cast<uint64_t>(getpagesize());
    // Rounds up to whole pages; e.g. length 5000 with 4096-byte pages gives 8192.
    uint64_t size = (length + page - 1) / page * page;
    // This reserves one contiguous range, and the MAP_FIXED pieces below replace parts of it in
    // order.
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return Fail("reserve");
    }
    uint64_t mapped = 0;
    for (int i = 4; i < argc && mapped < size; ++i) {
        unsigned id = 0;
        unsigned long long offset = 0;
        unsigned long long piece = 0;
        if (sscanf(argv[i], "%u:%llu:%llu", &id, &offset, &piece) != 3 || fds.count(id) == 0) {
            return Fail("triple");
        }
        // The last piece is clipped to the reserved size; e.g. size 8192, mapped 4096, piece 8192
        // maps 4096. Triples after the range is full are ignored.
        uint64_t mapLen = mapped + piece > size ? size - mapped : piece;
        if (mmap(static_cast<char *>(base) + mapped, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fds[id],
                 static_cast<off_t>(offset)) == MAP_FAILED) {
            return Fail("map");
        }
        mapped += mapLen;
    }
    auto *bytes = static_cast<uint8_t *>(base);
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] != PatternAt(i, seed)) {
            return Fail("pattern");
        }
    }
    if (hold) {
        return Hold(bytes, length, seed);
    }
    static_cast<uint8_t *>(base)[poke] = 0x5A;
    munmap(base, size);
    printf("OK\n");
    return 0;
}
