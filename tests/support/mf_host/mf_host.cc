// A fabric host of the two-node fixture: opens the ZooKeeper session, runs
// the core rows up to "cluster", prints "READY <pid> <node id>" and then
// executes one command per line of its standard input, answering each with
// one line "= ..." (see Execute for the commands). Ended by its pid.
//
//   mf_host HOME ZK_HOSTS [pool=BYTES]
//
// pool=BYTES sets the pool size below the reader's minimum (for protocol
// tcp, which touches the whole pool).
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/platform/communication/trans.h"
#include "memfabric/platform/communication/trans_link.h"
#include "memfabric/platform/communication/trans_link_internal.h"
#include "memfabric/platform/communication/trans_ucx.h"
#include "support/log_capture.h"
#include "support/mf_host/mf_host_bm.h"
#include "zookeeper/zkglue.h"

namespace {

// The rows a host runs, in start order; later issues add theirs.
const char *const kRows[] = {"pthreadpool", "lva", "trans_rpc", "gva", "cluster"};
// Rows that StartRows brought up, in start order; StopRows pops them from the back so they stop in
// reverse order.
std::vector<MfModule *> gStarted;

// Created in main before any row starts, so every row's log lines are captured; the log and
// waitlog commands search it and dumplog prints it.
std::unique_ptr<ryx::test::LogCapture> gLog;
// Guards standard output, because the flood thread prints FLOOD and PROGRESS lines while the main
// loop prints answers.
std::mutex gOutLock;
// Set once the ZooKeeper session is open; CloseSession clears it with exchange, so the session is
// closed at most once even though both the "bye" path and the atexit handler call it.
std::atomic<bool> gSessionOpen{false};

// Detaches the handle from the glue before closing it, so nothing fetches a handle that is being
// closed.
void CloseSession()
{
    if (!gSessionOpen.exchange(false)) {
        return;
    }
    zhandle_t *zh = RyxGetZkHandle();
    RyxRemoveZkHandle();
    if (zh != nullptr) {
        DoDlZookeeperClose(zh);
    }
}

void Say(const std::string &line)
{
    std::lock_guard<std::mutex> guard(gOutLock);
    std::cout << line << std::endl;
}

// For each name in kRows, in order, initialises every g_mfCoreModule row with that name. On the
// first failure it returns -1 and leaves the rows started so far in gStarted, for the caller's
// StopRows to undo.
int StartRows()
{
    for (const char *name : kRows) {
        for (auto &row : g_mfCoreModule) {
            if (strcmp(row.name, name) != 0) {
                continue;
            }
            if (row.init() != 0) {
                std::cerr << "row " << name << " failed" << std::endl;
                return -1;
            }
            gStarted.push_back(&row);
        }
    }
    return 0;
}

// Calls exit on started rows from the newest back; a row without exit is just dropped from the
// list.
void StopRows()
{
    while (!gStarted.empty()) {
        if (gStarted.back()->exit != nullptr) {
            gStarted.back()->exit();
        }
        gStarted.pop_back();
    }
}

// The byte expected at offset i for a seed. For example, i = 2 and seed = 10 give 262 + 70 + 0 =
// 332, and 332 & 0xFF = 76. The i >> 8 term makes the pattern differ between 256-byte blocks.
uint8_t Pattern(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

void Fill(void *p, uint64_t len, uint64_t seed)
{
    auto *b = static_cast<uint8_t *>(p);
    for (uint64_t i = 0; i < len; ++i) {
        b[i] = Pattern(i, seed);
    }
}

// True only when every byte equals Pattern for its offset; a zero length always matches.
bool Matches(const void *p, uint64_t len, uint64_t seed)
{
    const auto *b = static_cast<const uint8_t *>(p);
    for (uint64_t i = 0; i < len; ++i) {
        if (b[i] != Pattern(i, seed)) {
            return false;
        }
    }
    return true;
}

// One completion: how often it ran and with what.
struct Waiter {
    sem_t sem;
    std::atomic<int> calls{0};
    int32_t result = 0;
    std::string data;
    std::string head;
    Waiter() { sem_init(&sem, 0, 0); }
    ~Waiter() { sem_destroy(&sem); }
    // sem_timedwait needs an absolute CLOCK_REALTIME deadline. For example, ms = 1500 adds 1 s and
    // 500000000 ns, and a nanosecond sum at or above 1e9 carries one second. A wait interrupted by
    // a signal is retried with the same deadline.
    bool Wait(int ms)
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += ms / 1000;
        ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        while (sem_timedwait(&sem, &ts) != 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }
};

// Completion callback shared by sends, writes and reads. It copies the response data before
// posting, so the waiting thread only ever reads finished fields.
void Done(void *arg, int32_t result, void *data, uint32_t len)
{
    auto *w = static_cast<Waiter *>(arg);
    w->result = result;
    if (data != nullptr) {
        w->data.assign(static_cast<char *>(data), len);
        // The response header sits right in front of its data.
        w->head.assign(static_cast<char *>(data) - MF_MSG_HEAD_LEN, MF_MSG_HEAD_LEN);
    }
    w->calls++;
    sem_post(&w->sem);
}

// Rows of module 5 the tests register.
std::atomic<uint64_t> gHandled{0};
// Incremented by EchoRelease for each echo response it frees; the stats command prints it next to
// gHandled, so a test can compare answers produced with buffers released.
std::atomic<uint64_t> gReleased{0};

int Refuse(MfMsgData *)
{
    return -1;
}

// Answers with a malloc'd copy of the request bytes from req->offset on. An empty request leaves
// rsp as it was and succeeds. The copy is freed in EchoRelease.
int Echo(MfMsgData *req, MfMsgData *rsp)
{
    gHandled++;
    if (req->len == 0) {
        return 0;
    }
    void *copy = malloc(req->len);
    if (copy == nullptr) {
        return -1;
    }
    memcpy(copy, static_cast<char *>(req->data) + req->offset, req->len);
    rsp->data = copy;
    rsp->offset = 0;
    rsp->len = req->len;
    return 0;
}

void EchoRelease(MfMsgData *rsp)
{
    gReleased++;
    free(rsp->data);
}

// Counts as handled and fails with -7, letting a test follow a handler error back to the sender.
int Fail(MfMsgData *, MfMsgData *)
{
    gHandled++;
    return -7;
}

// reg MODULE ID[:kind]...: one row per spec, with echo as the default kind. refuse adds the Refuse
// pre-check, which returns -1, to an echo handler. fail uses Fail. Any other kind leaves every
// function pointer null. The answer is MF_RegisterMsg's return value.
std::string Register(std::istringstream &in)
{
    uint32_t module = 0;
    in >> module;
    std::vector<MfMsgHandleRow> rows;
    std::string spec;
    while (in >> spec) {
        size_t colon = spec.find(':');
        MfMsgHandleRow row{static_cast<uint32_t>(std::stoul(spec.substr(0, colon))), nullptr, nullptr, nullptr};
        std::string kind = colon == std::string::npos ? "echo" : spec.substr(colon + 1);
        if (kind == "echo") {
            row.handle = Echo;
            row.release = EchoRelease;
        } else if (kind == "refuse") {
            row.preCheck = Refuse;
            row.handle = Echo;
        } else if (kind == "fail") {
            row.handle = Fail;
        }
        rows.push_back(row);
    }
    return std::to_string(MF_RegisterMsg(module, rows.data(), static_cast<uint32_t>(rows.size())));
}

// Header and payload in one calloc'd block. The reserved fields are filled with 0x5A and 0xA5 so
// that Send can tell whether the response header carried them back unchanged. The payload pattern
// is seeded with its own length.
MfMsgHead *NewMsg(uint32_t dst, uint32_t op, uint64_t len, Waiter *w)
{
    auto *msg = static_cast<MfMsgHead *>(calloc(1, MF_MSG_HEAD_LEN + len));
    msg->srcNid = ClusterMetaGetLocalNodeId();
    msg->dstNid = dst;
    msg->opCode = op;
    msg->dataLen = static_cast<uint32_t>(len);
    msg->cbFunc = reinterpret_cast<uint64_t>(Done);
    msg->cbArg = reinterpret_cast<uint64_t>(w);
    memset(msg->reserved0, 0x5A, sizeof(msg->reserved0));
    memset(msg->reserved1, 0xA5, sizeof(msg->reserved1));
    Fill(reinterpret_cast<char *>(msg) + MF_MSG_HEAD_LEN, len, len);
    return msg;
}

// send DST OP LEN [SRC]: "= ret result calls len same headOk ms"
std::string Send(std::istringstream &in)
{
    uint32_t dst = 0;
    uint32_t op = 0;
    uint64_t len = 0;
    in >> dst >> op >> len;
    Waiter w;
    MfMsgHead *msg = NewMsg(dst, op, len, &w);
    int64_t src = -1;
    // An optional fifth word overrides the sender node id that NewMsg set.
    if (in >> src) {
        msg->srcNid = static_cast<uint32_t>(src);
    }
    auto start = std::chrono::steady_clock::now();
    int ret = MF_SendMsg(msg);
    // Waits only when the send was accepted; otherwise the result column prints 1 and calls shows
    // whether a callback ran anyway.
    bool done = ret == 0 && w.Wait(60000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The echo must be exactly len bytes of the pattern seeded with len, as NewMsg wrote it.
    bool same = w.data.size() == len && Matches(w.data.data(), len, len);
    bool headOk = true;
    // With no response data there is no header copy, and headOk stays 1. Otherwise the echoed
    // header must match the request as it stands after MF_SendMsg, with reserved2 zero and dataLen
    // equal to the request's payload length.
    if (!w.head.empty()) {
        MfMsgHead got;
        memcpy(&got, w.head.data(), sizeof(got));
        headOk = got.msgId == msg->msgId && got.srcNid == msg->srcNid && got.dstNid == msg->dstNid &&
                 memcmp(got.reserved0, msg->reserved0, sizeof(got.reserved0)) == 0 && got.opCode == msg->opCode &&
                 got.cbFunc == msg->cbFunc && got.cbArg == msg->cbArg &&
                 memcmp(got.reserved1, msg->reserved1, sizeof(got.reserved1)) == 0 && got.reserved2 == 0 &&
                 got.dataLen == len;
    }
    free(msg);
    std::ostringstream out;
    out << ret << " " << (done ? w.result : 1) << " " << w.calls.load() << " " << w.data.size() << " " << same << " "
        << headOk << " " << ms.count();
    return out.str();
}

// flood DST THREADS COUNT: answers at once; prints "PROGRESS" after 200
// completions and "FLOOD sent refused done ok e195 e191 other dup" at the end.
struct Flood {
    // accepted and refused count MF_SendMsg returns. done, ok, e195, e191 and other count
    // completions by result. dup counts completions for an index already seen.
    std::atomic<uint64_t> accepted{0}, refused{0}, done{0}, ok{0}, e195{0}, e191{0}, other{0}, dup{0};
    // One counter per message, at index thread * count + i. With 2 threads of 3 messages, for
    // example, thread 1's message 2 is index 5.
    std::vector<std::atomic<int>> seen;
    explicit Flood(size_t n) : seen(n) {}
};
Flood *gFlood = nullptr;

void FloodDone(void *arg, int32_t result, void *, uint32_t)
{
    // cbArg carries the message index itself, not a pointer.
    size_t index = reinterpret_cast<uintptr_t>(arg);
    Flood &f = *gFlood;
    if (f.seen[index].fetch_add(1) != 0) {
        f.dup++;
    }
    (result == 0 ? f.ok : result == -195 ? f.e195 : result == -191 ? f.e191 : f.other)++;
    // fetch_add returns the old value, so PROGRESS is printed once, by the completion that brings
    // done to exactly 200.
    if (f.done.fetch_add(1) + 1 == 200) {
        Say("PROGRESS");
    }
}

std::string StartFlood(std::istringstream &in)
{
    uint32_t dst = 0;
    uint32_t threads = 0;
    uint32_t count = 0;
    in >> dst >> threads >> count;
    // Sized from the word values as read, before the senders start, so every index a sender can
    // produce lies inside seen.
    gFlood = new Flood(static_cast<size_t>(threads) * count);
    // The command answers "flooding" at once. This detached thread sends, waits and prints the
    // FLOOD line later, through the locked Say.
    std::thread([dst, threads, count] {
        std::vector<std::thread> senders;
        for (uint32_t t = 0; t < threads; ++t) {
            senders.emplace_back([dst, t, count] {
                // Each sender reuses one buffer for all of its messages: the header is zeroed and
                // set again each time, and the 64 payload bytes stay zero.
                std::vector<char> buf(MF_MSG_HEAD_LEN + 64);
                for (uint32_t i = 0; i < count; ++i) {
                    auto *msg = reinterpret_cast<MfMsgHead *>(buf.data());
                    memset(msg, 0, MF_MSG_HEAD_LEN);
                    msg->srcNid = ClusterMetaGetLocalNodeId();
                    msg->dstNid = dst;
                    msg->opCode = 500;
                    msg->dataLen = 64;
                    msg->cbFunc = reinterpret_cast<uint64_t>(FloodDone);
                    msg->cbArg = static_cast<uint64_t>(t) * count + i;
                    (MF_SendMsg(msg) == 0 ? gFlood->accepted : gFlood->refused)++;
                }
            });
        }
        for (auto &s : senders) {
            s.join();
        }
        Flood &f = *gFlood;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Stops waiting when every accepted message has completed, or after 120 s.
        while (f.done.load() < f.accepted.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Late duplicates would still count.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ostringstream out;
        out << "FLOOD " << f.accepted << " " << f.refused << " " << f.done << " " << f.ok << " " << f.e195 << " "
            << f.e191 << " " << f.other << " " << f.dup;
        Say(out.str());
    }).detach();
    return "flooding";
}

// write NID ADDR LEN SEED [ro]: "= ret result calls sourceUnchanged"
std::string Write(std::istringstream &in)
{
    uint32_t nid = 0;
    std::string addrText;
    uint64_t len = 0;
    uint64_t seed = 0;
    std::string mode;
    in >> nid >> addrText >> len >> seed >> mode;
    // Rounds len + 1 up to whole pages. With 4096-byte pages, len 4096 maps 8192 bytes and len 0
    // maps 4096, so the mapping is never empty.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t mapLen = (len + page) / page * page;
    void *src = mmap(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Fill(src, len, seed);
    // ro makes the source read-only for the whole transfer; sourceUnchanged then shows whether the
    // write left its source as filled.
    if (mode == "ro") {
        mprotect(src, mapLen, PROT_READ);
    }
    // Base 0 lets the address be given in hex with 0x, in octal with a leading 0, or in decimal.
    MfRemoteAddr dst{nid, std::stoull(addrText, nullptr, 0)};
    Waiter w;
    MfTransCallback cb{Done, &w};
    int ret = MF_WriteData(src, len, &dst, &cb);
    // A return of 0 or -190 waits up to 60 s for the callback. Any other return waits 1 ms, only
    // to see whether a callback arrived anyway.
    bool done = w.Wait(ret == 0 || ret == -190 ? 60000 : 1);
    bool same = Matches(src, len, seed);
    munmap(src, mapLen);
    std::ostringstream out;
    out << ret << " " << (done ? w.result : 1) << " " << w.calls.load() << " " << same;
    return out.str();
}

// read NID ADDR LEN SEED: "= ret result calls matches outLen"
std::string Read(std::istringstream &in)
{
    uint32_t nid = 0;
    std::string addrText;
    uint64_t len = 0;
    uint64_t seed = 0;
    in >> nid >> addrText >> len >> seed;
    // One byte more than len, so the destination is a valid pointer even for a zero length.
    std::vector<char> buf(len + 1, 0);
    MfRemoteAddr src{nid, std::stoull(addrText, nullptr, 0)};
    Waiter w;
    MfTransCallback cb{Done, &w};
    uint64_t outLen = 0;
    int ret = MF_ReadData(&src, len, buf.data(), &outLen, &cb);
    bool done = w.Wait(ret == 0 || ret == -190 ? 60000 : 1);
    std::ostringstream out;
    // The pattern check runs whether or not the read completed, so a failed read normally shows 0
    // there.
    out << ret << " " << (done ? w.result : 1) << " " << w.calls.load() << " " << Matches(buf.data(), len, seed) << " "
        << outLen;
    return out.str();
}

// short701 NID ADDR LEN: a write request one byte shorter than its payload
// says; "= ret result calls ms".
std::string ShortWrite(std::istringstream &in)
{
    uint32_t nid = 0;
    std::string addrText;
    uint64_t len = 0;
    in >> nid >> addrText >> len;
    Waiter w;
    // The payload declares len data bytes while the header's dataLen covers one fewer. For
    // example, len 100 sends sizeof(MfIoPayload) + 99 bytes.
    uint64_t dataLen = sizeof(MfIoPayload) + len - 1;
    MfMsgHead *msg = NewMsg(nid, MF_IO_WRITE_OPCODE, dataLen, &w);
    MfIoPayload payload{};
    payload.nid = nid;
    payload.remoteAddr = std::stoull(addrText, nullptr, 0);
    payload.len = len;
    // Overwrites the start of the pattern NewMsg filled, leaving the I/O descriptor in front of
    // the data bytes.
    memcpy(reinterpret_cast<char *>(msg) + MF_MSG_HEAD_LEN, &payload, sizeof(payload));
    auto start = std::chrono::steady_clock::now();
    int ret = MF_SendMsg(msg);
    bool done = ret == 0 && w.Wait(60000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    free(msg);
    std::ostringstream out;
    out << ret << " " << (done ? w.result : 1) << " " << w.calls.load() << " " << ms.count();
    return out.str();
}

// Null arguments of both directions: "= w1 w2 w3 w4 r1 r2" (results).
std::string NullArgs()
{
    char byte = 0;
    // Next node id after the local one, at a fixed address; each call below passes a null for
    // exactly one argument.
    MfRemoteAddr remote{ClusterMetaGetLocalNodeId() + 1, 0x1000};
    MfTransCallback none{nullptr, nullptr};
    Waiter w;
    MfTransCallback cb{Done, &w};
    std::ostringstream out;
    // The final field is the callback count, which shows whether any of the six calls completed
    // through cb.
    out << MF_WriteData(nullptr, 1, &remote, &cb) << " " << MF_WriteData(&byte, 1, nullptr, &cb) << " "
        << MF_WriteData(&byte, 1, &remote, nullptr) << " " << MF_WriteData(&byte, 1, &remote, &none) << " "
        << MF_ReadData(nullptr, 1, &byte, nullptr, &cb) << " " << MF_ReadData(&remote, 1, nullptr, nullptr, &cb) << " "
        << w.calls.load();
    return out.str();
}

// grow: allocates past the expansion mark and waits for the new area;
// "= count start len" of the last area.
std::string Grow()
{
    LvaRegMemInfo before{};
    (void)LvaGetRegMemInfo(&before);
    // Rounds 81% of the first area up to the next 256 KiB boundary, and adds a whole 256 KiB when
    // it is already on one. For example, a 100 MiB area gives 84934656 + 262144, which is 85196800
    // bytes.
    uint64_t cross = (before.len[0] / 100 * 81 + (256ULL << 10)) / (256ULL << 10) * (256ULL << 10);
    void *p = LvaMalloc(0, 255, cross);
    if (p == nullptr) {
        return "alloc-failed";
    }
    LvaRegMemInfo after{};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms, for up to 60 s, until the number of registered areas changes.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)LvaGetRegMemInfo(&after);
    } while (after.count == before.count && std::chrono::steady_clock::now() < end);
    uint64_t start = 0;
    uint64_t len = 0;
    // The new area is one whose address was not registered before. If several are new, the last
    // one wins; if none is, 0x0 and 0 are printed.
    for (uint32_t i = 0; i < after.count; ++i) {
        bool old = false;
        for (uint32_t j = 0; j < before.count; ++j) {
            old = old || before.addr[j] == after.addr[i];
        }
        if (!old) {
            start = after.addr[i];
            len = after.len[i];
        }
    }
    std::ostringstream out;
    out << after.count << " 0x" << std::hex << start << std::dec << " " << len;
    return out.str();
}

// overlap: publishes the node's list with a far-away copy of its first
// region first and, second, a region overlapping the start of the first.
std::string PublishOverlap()
{
    std::vector<char> list(CLUSTER_RECORD_DATA_MAX);
    uint32_t len = 0;
    if (TransLinkGetLocalMr(list.data(), &len, static_cast<uint32_t>(list.size())) != 0) {
        return "no-list";
    }
    TransMrListEntry first;
    // In the packed list the first entry follows the list head and its key follows the entry.
    memcpy(&first, list.data() + sizeof(TransMrListHead), sizeof(first));
    std::string key(list.data() + sizeof(TransMrListHead) + sizeof(first), first.keyLen);
    // The first region starts 1 GiB past the end of the node's first region and is 1 MiB long. The
    // second covers the 4 KiB in front of that region's start and its first 4 KiB. Both reuse its
    // key.
    TransLocalMr items[2] = {
        {first.start + first.len + (1ULL << 30), 1ULL << 20, key.data(), key.size(), nullptr},
        {first.start - 4096, 8192, key.data(), key.size(), nullptr},
    };
    if (TrankLinkPackMr(items, 2) != 0) {
        return "pack-failed";
    }
    return std::to_string(TransLinkNotifyChange());
}

// Runs op(thread, buffer) count times on each of threads threads, buffer being
// that thread's own size bytes. The answer: "rate p50 p99" with latencies in
// microseconds, the rate being MB/s of size-byte operations (ops/s when size
// is 0), or "failed" when an operation failed.
template <typename Op>
std::string TimedRuns(uint32_t threads, uint32_t count, uint64_t size, Op op)
{
    // One latency list per thread, so the workers record without a lock.
    std::vector<std::vector<double>> lat(threads);
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<char> buf(size, 1);
            for (uint32_t i = 0; i < count; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                // A failure ends only that thread's loop; the others keep running, and the whole
                // result becomes "failed" after the join.
                if (!op(t, buf.data())) {
                    failed++;
                    return;
                }
                lat[t].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    // Elapsed time includes starting and joining the threads.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed.load() != 0) {
        return "failed";
    }
    std::vector<double> us;
    for (auto &l : lat) {
        us.insert(us.end(), l.begin(), l.end());
    }
    std::sort(us.begin(), us.end());
    // Index q * (n - 1), truncated. For example, 200 samples put p50 at index 99 and p99 at index
    // 197.
    auto at = [&us](double q) { return us.empty() ? 0.0 : us[static_cast<size_t>(q * (us.size() - 1))]; };
    // Uses the planned number of operations, which all ran because no thread failed.
    double done = static_cast<double>(threads) * count;
    std::ostringstream out;
    out << (size != 0 ? done * static_cast<double>(size) / 1e6 : done) / seconds << " " << at(0.5) << " " << at(0.99);
    return out.str();
}

// bxfer w|r NID ADDR SIZE THREADS COUNT: COUNT transfers per thread, each
// thread on its own SIZE bytes at ADDR + thread * SIZE.
std::string BenchTransfer(std::istringstream &in)
{
    std::string dir;
    uint32_t nid = 0;
    std::string addrText;
    uint64_t size = 0;
    uint32_t threads = 0;
    uint32_t count = 0;
    in >> dir >> nid >> addrText >> size >> threads >> count;
    uint64_t base = std::stoull(addrText, nullptr, 0);
    // The lambda captures by reference, which holds because TimedRuns joins every worker before it
    // returns.
    return TimedRuns(threads, count, size, [&](uint32_t t, char *buf) {
        Waiter w;
        MfTransCallback cb{Done, &w};
        // Threads never overlap. With a size of 4096, for example, thread 2 uses base + 8192.
        MfRemoteAddr remote{nid, base + t * size};
        uint64_t outLen = 0;
        int ret = dir == "w" ? MF_WriteData(buf, size, &remote, &cb) : MF_ReadData(&remote, size, buf, &outLen, &cb);
        return ret == 0 && w.Wait(60000) && w.result == 0;
    });
}

// bmsg NID THREADS COUNT: empty echo round trips of opcode 500.
std::string BenchMessages(std::istringstream &in)
{
    uint32_t nid = 0;
    uint32_t threads = 0;
    uint32_t count = 0;
    in >> nid >> threads >> count;
    return TimedRuns(threads, count, 0, [&](uint32_t, char *) {
        Waiter w;
        // A zero-length payload, so an echo row answers without data; each round trip allocates
        // its own message and frees it after the callback.
        MfMsgHead *msg = NewMsg(nid, 500, 0, &w);
        int ret = MF_SendMsg(msg);
        bool ok = ret == 0 && w.Wait(60000) && w.result == 0;
        free(msg);
        return ok;
    });
}

// Counted in place of the sleeps that the nosleep command replaces, so a test can see how many
// retries would have slept.
std::atomic<int> gConnectSleeps{0};
std::atomic<int> gOobSleeps{0};

void CountConnectSleep(uint32_t)
{
    gConnectSleeps++;
}

// Checks done before looking at the clock, so a condition that already holds returns 1 even with
// ms 0. Otherwise it polls every 10 ms.
bool WaitUntil(int ms, const std::function<bool()> &done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Counts captured lines that contain the text anywhere, not only at their end.
size_t LogCount(const std::string &text)
{
    size_t n = 0;
    for (const auto &t : gLog->Texts()) {
        n += t.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The first word picks the command and the rest of the line is its arguments. An unmatched word is
// answered "unknown" followed by the word.
std::string Execute(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "nid") {
        return std::to_string(ClusterMetaGetLocalNodeId());
    }
    if (cmd == "online" || cmd == "offline") {
        uint32_t nid = 0;
        int ms = 0;
        in >> nid >> ms;
        bool want = cmd == "online";
        return WaitUntil(ms, [nid, want] { return ClusterMetaNodeIsOnline(nid) == want; }) ? "1" : "0";
    }
    if (cmd == "reg") {
        return Register(in);
    }
    if (cmd == "send") {
        return Send(in);
    }
    if (cmd == "flood") {
        return StartFlood(in);
    }
    if (cmd == "stats") {
        return std::to_string(gHandled.load()) + " " + std::to_string(gReleased.load());
    }
    if (cmd == "alloc") {
        uint64_t size = 0;
        uint64_t seed = 0;
        in >> size >> seed;
        void *p = LvaMalloc(0, 1, size);
        if (p == nullptr) {
            return "0x0";
        }
        Fill(p, size, seed);
        std::ostringstream out;
        out << "0x" << std::hex << reinterpret_cast<uintptr_t>(p);
        return out.str();
    }
    if (cmd == "check") {
        std::string addr;
        uint64_t len = 0;
        uint64_t seed = 0;
        in >> addr >> len >> seed;
        return Matches(reinterpret_cast<void *>(std::stoull(addr, nullptr, 0)), len, seed) ? "1" : "0";
    }
    if (cmd == "write") {
        return Write(in);
    }
    if (cmd == "read") {
        return Read(in);
    }
    if (cmd == "gmalloc") {
        GvaAllocReq req{};
        in >> req.nodeId >> req.size;
        GvaAddr addr{};
        int ret = GVA_Malloc(&req, &addr);
        std::ostringstream out;
        out << ret << " " << GvaGetNodeId(&addr) << " 0x" << std::hex << addr.word0 << " 0x" << addr.localAddr;
        return out.str();
    }
    if (cmd == "gfree") {
        std::string word0;
        std::string local;
        in >> word0 >> local;
        GvaAddr addr{std::stoull(word0, nullptr, 0), std::stoull(local, nullptr, 0)};
        auto start = std::chrono::steady_clock::now();
        int ret = GVA_Free(&addr);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return std::to_string(ret) + " " + std::to_string(ms.count());
    }
    if (cmd == "bxfer") {
        return BenchTransfer(in);
    }
    if (cmd == "bmsg") {
        return BenchMessages(in);
    }
    if (cmd == "twoside") {
        int32_t on = 0;
        in >> on;
        TransSetTwoSideForTest(on);
        return "0";
    }
    if (cmd == "short701") {
        return ShortWrite(in);
    }
    if (cmd == "nullargs") {
        return NullArgs();
    }
    if (cmd == "linkstate") {
        uint32_t state = 0;
        in >> state;
        ClusterLinkUpdateState(state);
        return "0";
    }
    if (cmd == "cache") {
        uint32_t nid = 0;
        in >> nid;
        return std::to_string(TransMrCacheCount(nid));
    }
    if (cmd == "waitcache") {
        uint32_t nid = 0;
        uint32_t count = 0;
        int ms = 0;
        in >> nid >> count >> ms;
        return WaitUntil(ms, [nid, count] { return TransMrCacheCount(nid) == count; }) ? "1" : "0";
    }
    if (cmd == "client") {
        uint32_t nid = 0;
        uint32_t i = 0;
        in >> nid >> i;
        return std::to_string(reinterpret_cast<uintptr_t>(TransUcxGetClient(nid, i)));
    }
    if (cmd == "areas") {
        LvaRegMemInfo info{};
        (void)LvaGetRegMemInfo(&info);
        std::ostringstream out;
        out << info.count << " 0x" << std::hex << info.addr[0] << std::dec << " " << info.len[0];
        return out.str();
    }
    if (cmd == "grow") {
        return Grow();
    }
    if (cmd == "overlap") {
        return PublishOverlap();
    }
    if (cmd == "reconnect") {
        return std::to_string(MF_ReConnectLink());
    }
    if (cmd == "nosleep") {
        TransUcxSetConnectSleepForTest(CountConnectSleep);
        ryx::rpc::OobSetRetrySleep([](uint32_t) { gOobSleeps++; });
        return "0";
    }
    if (cmd == "sleeps") {
        return std::to_string(gConnectSleeps.load()) + " " + std::to_string(gOobSleeps.load());
    }
    // Stops the rows but keeps reading commands; start can bring them up again.
    if (cmd == "exit") {
        StopRows();
        return "0";
    }
    // Calls exit on every row with that name, without removing it from gStarted.
    if (cmd == "exitrow") {
        std::string name;
        in >> name;
        for (auto &row : g_mfCoreModule) {
            if (name == row.name && row.exit != nullptr) {
                row.exit();
            }
        }
        return "0";
    }
    // The "bye" answer makes main close the session and the log and return.
    if (cmd == "quit") {
        StopRows();
        return "bye";
    }
    if (cmd == "leave") {
        // The daemon's stop: its server exit leaves the rows running.
        return "left";
    }
    if (cmd == "start") {
        return std::to_string(StartRows());
    }
    if (cmd == "log") {
        std::string text;
        std::getline(in >> std::ws, text);
        return std::to_string(LogCount(text));
    }
    if (cmd == "waitlog") {
        int ms = 0;
        size_t count = 0;
        std::string text;
        in >> ms >> count;
        std::getline(in >> std::ws, text);
        return WaitUntil(ms, [&] { return LogCount(text) >= count; }) ? "1" : "0";
    }
    // BmExecute gets the commands that begin with bm. An empty answer falls through to the checks
    // below, so dumplog and unknown words still work.
    if (cmd.rfind("bm", 0) == 0) {
        std::string answer = BmExecute(cmd, in);
        if (!answer.empty()) {
            return answer;
        }
    }
    if (cmd == "dumplog") {
        for (const auto &t : gLog->Texts()) {
            std::cerr << t << std::endl;
        }
        return "0";
    }
    return "unknown " + cmd;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: mf_host HOME ZK_HOSTS" << std::endl;
        return 2;
    }
    // Writing to a closed reader then fails instead of killing the host with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Benchmarks keep the daemon's own level: debug lines would be timed too.
    const char *level = getenv("RYX_MF_HOST_LOG_LEVEL");
    // The variable, read with atoi, sets the level with debug off; without it the level is 0 with
    // debug on.
    gLog = level != nullptr ? std::make_unique<ryx::test::LogCapture>(std::atoi(level), false)
                            : std::make_unique<ryx::test::LogCapture>(0, true);
    std::string home = argv[1];
    std::string hostFile = home + "/hostname";
    MfConfigSetHostNameFileForTest(hostFile.c_str());
    if (MfConfigInit(home.c_str()) != 0) {
        std::cerr << "mf.conf refused" << std::endl;
        return 1;
    }
    // Read after MfConfigInit, so pool= overrides the pool size it loaded.
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("pool=", 0) == 0) {
            MfConfigSettingsForTest()->fileSize = std::stoull(arg.substr(5));
        }
    }
    AuthParamsStuc auth{};
    RyxZkConfParams conf{};
    conf.connectTimeout = 20;
    if (RyxZookeeperInit(argv[2], 10000, &auth, &conf, RYX_ZK_FIXTURE_DIR) != 0) {
        std::cerr << "no ZooKeeper session" << std::endl;
        return 1;
    }
    // As the daemon's adapter: the session, opened before the rows start,
    // is closed at exit.
    gSessionOpen.store(true);
    // Registered after the session opens, so a return from main closes it through CloseSession.
    atexit(CloseSession);
    // On failure it prints the captured log and stops what did start; _exit skips the atexit
    // handler, so CloseSession does not run on this path.
    if (StartRows() != 0) {
        for (const auto &t : gLog->Texts()) {
            std::cerr << t << std::endl;
        }
        StopRows();
        _exit(1);
    }
    // The test side reads the pid and node id from this first line before it sends any command.
    Say("READY " + std::to_string(getpid()) + " " + std::to_string(ClusterMetaGetLocalNodeId()));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer = Execute(line);
        Say("= " + answer);
        if (answer == "bye") {
            // A normal end, so the leak check runs over everything the rows
            // started and stopped.
            CloseSession();
            gLog.reset();
            return 0;
        }
        // Returning from main still runs the atexit CloseSession and destroys gLog during static
        // destruction.
        if (answer == "left") {
            // The rows still run: what they hold is released at exit.
            return 0;
        }
    }
    // Ended by its pid; a closed pipe ends it too, without the exits.
    _exit(0);
}
