// The descriptor table and object mapping of the client library against
// fake_mf_ipc: its memfds of known content come over "/fd.socket", and its
// scripted map replies name pieces of them. Each case re-runs in a network
// namespace of its own ("/fd.socket" is one name per namespace), which also
// gives it a fresh process.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_fd_socket.h"
#include "fake_mf_ipc.h"
#include "memfabric/client/src/rmem/bm_client_fd_table.h"
#include "memfabric/client/src/rmem/bm_client_map.h"
#include "memfabric/include/bm_api.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/own_netns.h"
#include "support/self_maps.h"
#include "support/temp_dir.h"

namespace {

using ryx::test::FakeFdPattern;
using ryx::test::FakeMfIpc;
using ryx::test::LogCapture;
using ryx::test::PermsAt;

constexpr uint64_t MiB = 1024 * 1024;
constexpr const char *kToken = "0123456789abcdefghijklmnopqrstuv";

struct Segment {
    uint64_t offset;
    uint32_t length;
    uint32_t fdId;
};

std::string Hex(const void *data, size_t len)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = static_cast<const uint8_t *>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Lines of /proc/self/maps that map the fake's memfds.
int MemfdMappings()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        count += line.find("fake-media") != std::string::npos ? 1 : 0;
    }
    return count;
}

bool RangeInMaps(const void *address)
{
    return !PermsAt(address).empty();
}

// Descriptors this process holds of the fake's memfds.
int MemfdDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    for (dirent *entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
        char target[256] = {0};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::strstr(target, "fake-media") != nullptr) {
            ++count;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// A co-located client of the fake: mf.conf in a home directory, the fake on
// port + 1 serving "/fd.socket" and memfds 0 and 1 of 2 MiB.
class Colocated {
public:
    explicit Colocated(const std::vector<std::string> &launcher = {})
    {
        mPort = ryx::test::FreePort();
        mkdir((mHome.Path() + "/conf").c_str(), 0700);
        std::ofstream(mHome.Path() + "/conf/mf.conf") << "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\n"
                                                         "ryx.mf.ip = 127.0.0.1\n"
                                                         "ryx.mf.port = "
                                                      << mPort
                                                      << "\n"
                                                         "ryx.mf.protocol = rc\n"
                                                         "ryx.mf.mem_size = 53687091200\n"
                                                         "ryx.mf.rpc.timeout = 5000\n"
                                                         "ryx.quarn.rpc.enableTLS = false\n"
                                                         "ryx.quarn.rpc.enableAuthentication = false\n"
                                                         "ryx.quarn.rpc.enableAuthorization = false\n";
        char raw[MF_UUID_LEN] = {1, 0, 7};
        MfBase64EncodeUuid(reinterpret_cast<uint8_t *>(raw), mId, MF_UUID_LEN, sizeof(mId));
        mHandle = {mId, const_cast<char *>("app_1"), const_cast<char *>(kToken)};
        if (launcher.empty()) {
            mStarted = mFake.Start(static_cast<uint16_t>(mPort + 1), {"--fd-socket"});
        } else {
            std::vector<std::string> argv = launcher;
            argv.insert(argv.end(), {FAKE_MF_IPC, std::to_string(mPort + 1), mRecords.Path(), "--fd-socket"});
            mStarted = mFake.Process().Launch(argv, true) && mFake.Process().WaitLine("READY", 20000);
        }
        mStarted = mStarted && Fd("fd memfd 0 " + std::to_string(2 * MiB)) == "OK" &&
                   Fd("fd memfd 1 " + std::to_string(2 * MiB)) == "OK";
    }

    bool Started() const { return mStarted; }
    const std::string &Home() const { return mHome.Path(); }
    BmInfo *Handle() { return &mHandle; }
    std::string Fd(const std::string &command) { return mFake.Command(command); }

    // The next map replies: total length, segment count and segments; the
    // reply is replyLen bytes (192 + 16 per segment when 0).
    void ScriptMap(uint64_t total, uint64_t count, const std::vector<Segment> &segs, uint32_t replyLen = 0)
    {
        uint32_t len = replyLen != 0 ? replyLen : static_cast<uint32_t>(192 + 16 * segs.size());
        ASSERT_TRUE(mFake.Script("reply 9 reset"));
        ASSERT_TRUE(mFake.Script("reply 9 len " + std::to_string(len)));
        ASSERT_TRUE(mFake.Script("reply 9 set 172 " + Hex(&total, 8) + Hex(&count, 8)));
        if (!segs.empty()) {
            ASSERT_TRUE(mFake.Script("reply 9 set 188 " + Hex(segs.data(), segs.size() * sizeof(Segment))));
        }
    }

private:
    ryx::test::TempDir mHome;
    ryx::test::TempDir mRecords;
    FakeMfIpc mFake;
    uint16_t mPort = 0;
    bool mStarted = false;
    char mId[64] = {0};
    BmInfo mHandle{};
};

// count one-page segments of memfd 0.
std::vector<Segment> Pages(uint32_t count)
{
    std::vector<Segment> segs;
    for (uint32_t i = 0; i < count; ++i) {
        segs.push_back({4096ULL * i, 4096, 0});
    }
    return segs;
}

// Bytes at a few offsets of a mapped range against the memfds they came from.
void ExpectPieces(const uint8_t *base, const std::vector<Segment> &segs, uint64_t total)
{
    uint64_t at = 0;
    for (const auto &seg : segs) {
        uint64_t len = std::min<uint64_t>(seg.length, total - at);
        for (uint64_t off : {uint64_t{0}, len / 2, len - 1}) {
            ASSERT_EQ(base[at + off], FakeFdPattern(seg.fdId, seg.offset + off)) << "byte " << at + off;
        }
        at += len;
    }
}

TEST(MemclientMap, SegmentsMapAsOneRangeWhoseWritesReachTheFabricsFiles)
{
    RYX_RUN_IN_OWN_NETNS();
    Colocated colocated;
    ASSERT_TRUE(colocated.Started());
    ASSERT_EQ(BM_Init(colocated.Home().c_str(), 0), 0);
    EXPECT_EQ(BmClientFdTableCount(), 2U);

    // Two 2 MiB segments, cut to the object's 3 MiB.
    std::vector<Segment> segs{{0, static_cast<uint32_t>(2 * MiB), 0}, {0, static_cast<uint32_t>(2 * MiB), 1}};
    colocated.ScriptMap(3 * MiB, 2, segs, 352);
    void *first = nullptr;
    ASSERT_EQ(BM_MapSec(colocated.Handle(), 0, 0, &first), 0);
    auto *bytes = static_cast<uint8_t *>(first);
    ExpectPieces(bytes, segs, 3 * MiB);
    bytes[10] = 0xab;
    bytes[2 * MiB + 7] = 0xcd;
    bytes[3 * MiB - 1] = 0xef;
    EXPECT_EQ(colocated.Fd("fd peek 0 10 1"), "OK ab");
    EXPECT_EQ(colocated.Fd("fd peek 1 7 1"), "OK cd");
    EXPECT_EQ(colocated.Fd("fd peek 1 1048575 1"), "OK ef");

    // A second map of the object is a range of its own; unmapping the first
    // leaves it.
    void *second = nullptr;
    ASSERT_EQ(BM_MapSec(colocated.Handle(), 0, 0, &second), 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(BmMapItemCount(), 2U);
    EXPECT_EQ(BM_Unmap(nullptr, first), 0);
    EXPECT_FALSE(RangeInMaps(first));
    EXPECT_EQ(static_cast<uint8_t *>(second)[2 * MiB + 7], 0xcd);
    EXPECT_EQ(BM_Unmap(nullptr, first), -79996);
    EXPECT_EQ(BM_Unmap(nullptr, nullptr), -9999);

    // Asked only to read (protection 1), the same bytes are mapped
    // read-only; protection 3 and 0 stay read-write.
    void *reader = nullptr;
    ASSERT_EQ(BM_MapSec(colocated.Handle(), 1, 0, &reader), 0);
    EXPECT_EQ(static_cast<uint8_t *>(reader)[2 * MiB + 7], 0xcd);
    EXPECT_EQ(PermsAt(reader), "r--s");
    EXPECT_EQ(PermsAt(static_cast<uint8_t *>(reader) + 3 * MiB - 1), "r--s");
    EXPECT_EQ(PermsAt(second), "rw-s");
    void *writer = nullptr;
    ASSERT_EQ(BM_MapSec(colocated.Handle(), 3, 0, &writer), 0);
    EXPECT_EQ(PermsAt(static_cast<uint8_t *>(writer) + 3 * MiB - 1), "rw-s");

    // BM_Exit unmaps what is still recorded and closes the descriptors.
    EXPECT_EQ(BM_Exit(), 0);
    EXPECT_FALSE(RangeInMaps(second));
    EXPECT_EQ(MemfdMappings(), 0);
    EXPECT_EQ(BmClientFdTableCount(), 0U);
}

TEST(MemclientMap, RepliesThatDoNotCoverTheObjectLeaveNothingMapped)
{
    RYX_RUN_IN_OWN_NETNS();
    Colocated colocated;
    ASSERT_TRUE(colocated.Started());
    ASSERT_EQ(BM_Init(colocated.Home().c_str(), 0), 0);
    const auto seg1 = static_cast<uint32_t>(MiB);
    struct Row {
        const char *name;
        uint64_t total;
        uint64_t count;
        std::vector<Segment> segs;
        uint32_t replyLen;
        int want;
        const char *line;
    } rows[] = {
        {"default reply, 3 segments", 3 * MiB, 3, {{0, seg1, 0}, {MiB, seg1, 1}, {MiB, seg1, 0}}, 352, 0, nullptr},
        {"sized reply, 2 segments",
         3 * MiB,
         2,
         {{0, seg1, 0}, {0, seg1, 1}},
         240,
         -1,
         "Memclient mmap:check len fail, real(240) num(2)."},
        // Ten pages fill the reply; an eleventh would be read past its end.
        {"default reply claiming 11 segments", 11 * 4096, 11, Pages(10), 352, -1,
         "Memclient mmap:check len fail, real(352) num(11)."},
        {"reply under its head", MiB, 0, {}, 180, -1, "Memclient mmap:check len fail, real(180) need(192)."},
        {"first segment off the page",
         3 * MiB,
         2,
         {{0, seg1 - 100, 0}, {0, 2 * seg1, 1}},
         0,
         -79996,
         "Memclient mmap:check page:4K failed mapedSize(1048476)."},
        {"no segments", MiB, 0, {}, 0, -79996, "Memclient mmap:call system map failed(-1)."},
        {"segments short of the total",
         3 * MiB,
         2,
         {{0, seg1, 0}, {0, seg1, 1}},
         0,
         -79996,
         "Memclient mmap:call system map failed(-1)."},
        {"segment past its file",
         MiB,
         1,
         {{MiB + 4096, seg1, 0}},
         0,
         -79996,
         "Memclient mmap check offet(1052672) + len(1048576)  over shmsize(2097152)."},
        {"unknown descriptor id", MiB, 1, {{0, seg1, 7}}, 0, -79996, "Memclient get fd failed, fdId = 7 ."},
        {"no total length", 0, 1, {{0, seg1, 0}}, 0, -79996, "Memclient mmap size(0)."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        colocated.ScriptMap(row.total, row.count, row.segs, row.replyLen);
        LogCapture log;
        void *address = nullptr;
        ASSERT_EQ(BM_MapSec(colocated.Handle(), 0, 0, &address), row.want);
        if (row.want == 0) {
            ExpectPieces(static_cast<uint8_t *>(address), row.segs, row.total);
            EXPECT_EQ(BM_Unmap(nullptr, address), 0);
        } else {
            EXPECT_EQ(address, nullptr);
            EXPECT_TRUE(log.HasLineEndingWith(row.line));
        }
        EXPECT_EQ(BmMapItemCount(), 0U);
        EXPECT_EQ(MemfdMappings(), 0);
    }
    // The body's result is the map's.
    colocated.ScriptMap(MiB, 1, {{0, seg1, 0}});
    ASSERT_EQ(colocated.Fd("reply 9 body -79998"), "OK");
    LogCapture log;
    void *address = nullptr;
    EXPECT_EQ(BM_MapSec(colocated.Handle(), 0, 0, &address), -79998);
    EXPECT_TRUE(log.HasLineEndingWith("Memclient mmap:server response result failed(-79998)."));
    EXPECT_EQ(BM_MapSec(colocated.Handle(), 0, 0, nullptr), -9999);
    EXPECT_EQ(BM_Exit(), 0);

    // Mapping is a co-located service: remote mode has no local link.
    ASSERT_EQ(BM_Init(colocated.Home().c_str(), 1), 0);
    EXPECT_EQ(BmClientFdTableCount(), 0U);
    EXPECT_EQ(BM_MapSec(colocated.Handle(), 0, 0, &address), -99999);
    EXPECT_TRUE(log.HasLineEndingWith("Memclient mmap:process msg failed(-99999)."));
    EXPECT_EQ(BM_Exit(), 0);
}

TEST(MemclientFdTable, FetchOutcomes)
{
    RYX_RUN_IN_OWN_NETNS();
    Colocated colocated;
    ASSERT_TRUE(colocated.Started());
    struct Row {
        const char *mode;
        int want;
        uint64_t count;
        const char *line;
    } rows[] = {
        // Closed without a word: the count keeps its preset.
        {"close", -1, 0, "Invalid num(4294967295)."},
        {"count 1021", 0, 0, "The Param is invalid, inLen(4084)."},
        // The most one message carries on Linux.
        {"dup 253", 0, 253, nullptr},
        {"badid 1024", 0, 0, "Invalid fd id 1024."},
        {"table", 0, 2, nullptr},
        // Descriptors that do not match the entries leave the table as it was.
        {"count 3", 0, 2, "cmsg is NULL."},
        {"extra", 0, 2, "Invalid num(2)."},
        {"count 1025", -1, 2, "Invalid num(1025)."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        ASSERT_EQ(colocated.Fd(std::string("fd mode ") + row.mode), "OK");
        LogCapture log;
        EXPECT_EQ(MemClientFdTableUpdateFd(), row.want);
        EXPECT_EQ(BmClientFdTableCount(), row.count);
        if (row.line != nullptr) {
            EXPECT_TRUE(log.HasLineEndingWith(row.line));
        }
    }
    // Slots of the table fetched last, and none beyond the fabric's ids.
    BmClientFdTableReadLock();
    int32_t fd = -2;
    EXPECT_GE(BM_ClientFdTableGetFd(1, &fd), 0);
    EXPECT_EQ(BM_ClientFdTableGetFd(1024, &fd), -1);
    EXPECT_EQ(fd, -1);
    BmClientFdTableReadUnlock();
    // Every descriptor received and replaced on the way was closed.
    EXPECT_EQ(MemfdDescriptors(), 2);
    BM_ClientFdTableExit();
    EXPECT_EQ(MemfdDescriptors(), 0);
}

// Inode of a descriptor, or 0 when it is not open.
ino_t InodeOf(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(MemclientFdTable, DescriptorsTheLibraryDidNotReceiveStayOpen)
{
    RYX_RUN_IN_OWN_NETNS();
    // Descriptor 0 a pipe, as in a process whose other threads just opened
    // it, and a few more opened before the library starts.
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[0], 0), 0);
    std::vector<int> before{0, ends[0], ends[1]};
    for (int i = 0; i < 4; ++i) {
        before.push_back(dup(ends[1]));
    }
    std::vector<ino_t> inodes;
    for (int fd : before) {
        inodes.push_back(InodeOf(fd));
        ASSERT_NE(inodes.back(), 0U);
    }
    Colocated colocated;
    ASSERT_TRUE(colocated.Started());
    ASSERT_EQ(BM_Init(colocated.Home().c_str(), 0), 0);
    ASSERT_EQ(MemClientFdTableUpdateFd(), 0);
    ASSERT_EQ(BM_Exit(), 0);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(InodeOf(before[i]), inodes[i]) << "descriptor " << before[i];
    }
    // Still the same pipe end to end.
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    char got = 0;
    EXPECT_EQ(read(0, &got, 1), 1);
    EXPECT_EQ(got, 'x');
}

TEST(MemclientFdTable, SocketServedUnderAnotherGroupIsRefused)
{
    RYX_RUN_IN_OWN_NETNS();
    const std::vector<std::string> otherGroup{"/usr/bin/setpriv", "--regid", "4242", "--clear-groups"};
    std::vector<std::string> probe = otherGroup;
    probe.emplace_back("/bin/true");
    if (ryx::test::RunProcess(probe, {}).status != 0) {
        GTEST_SKIP() << "the group cannot be changed here (setpriv --regid failed)";
    }
    Colocated colocated(otherGroup);
    ASSERT_TRUE(colocated.Started());
    LogCapture log;
    EXPECT_EQ(BM_Init(colocated.Home().c_str(), 0), -1);
    std::ostringstream line;
    line << "gid(4242) expected(" << getegid() << ").";
    EXPECT_TRUE(log.HasLineEndingWith(line.str()));
    EXPECT_TRUE(log.HasLineEndingWith("Failed to connect."));
    EXPECT_EQ(BmClientFdTableCount(), 0U);
}

TEST(MemclientMap, ThreadsMapWhileTheTableIsRefreshed)
{
    RYX_RUN_IN_OWN_NETNS();
    Colocated colocated;
    ASSERT_TRUE(colocated.Started());
    ASSERT_EQ(BM_Init(colocated.Home().c_str(), 0), 0);
    std::vector<Segment> segs{{MiB, static_cast<uint32_t>(MiB), 1}, {0, static_cast<uint32_t>(2 * MiB), 0}};
    colocated.ScriptMap(3 * MiB, 2, segs);
    std::atomic<bool> done{false};
    std::atomic<int> refreshes{0};
    std::thread refresher([&] {
        while (!done.load()) {
            EXPECT_EQ(MemClientFdTableUpdateFd(), 0);
            refreshes.fetch_add(1);
        }
    });
    std::vector<std::thread> mappers;
    for (int t = 0; t < 8; ++t) {
        mappers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                void *address = nullptr;
                ASSERT_EQ(BM_MapSec(colocated.Handle(), 0, 0, &address), 0);
                ExpectPieces(static_cast<uint8_t *>(address), segs, 3 * MiB);
                ASSERT_EQ(BM_Unmap(nullptr, address), 0);
            }
        });
    }
    for (auto &mapper : mappers) {
        mapper.join();
    }
    done.store(true);
    refresher.join();
    EXPECT_GT(refreshes.load(), 0);
    EXPECT_EQ(BmClientFdTableCount(), 2U);
    // Refreshes closed what they replaced: only the table's own two remain.
    EXPECT_EQ(MemfdDescriptors(), 2);
    EXPECT_EQ(BM_Exit(), 0);
}

}  // namespace
