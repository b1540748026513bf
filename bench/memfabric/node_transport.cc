// The node transport between two fabric hosts (the two-node fixture, in a
// network namespace of its own) against ucx_perftest in the same namespace
// with the same UCX_TLS: MF_WriteData / MF_ReadData at 4 KiB to 4 MiB, one
// and 8 in flight, one-sided (TLS off), two-sided without TLS (bench hook)
// and with TLS; and node-message round trips at 1 and 8 threads.
//
//   node_transport [--rounds=N] [--only=one-sided|messages|two-sided|tls] [--tcp-only]
//                                  runs both UCX_TLS=tcp and UCX's default
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bench_common.h"
#include "support/two_node.h"
#include "support/two_node_tls.h"
#include "support/bench_args.h"

namespace {

using ryx::bench::Row;
using ryx::test::FabricHost;
using ryx::test::TwoNodes;

// Empty: every table.
std::string gOnly;

// An empty gOnly (no --only, or the bare "--only=" the parent passes on) selects every table;
// otherwise the name must match exactly, so "tls" does not select "two-sided".
bool Wanted(const std::string &table)
{
    return gOnly.empty() || gOnly == table;
}

// One transfer size; count is used both for our transfers and as the perftest iteration count, so
// both sides move the same amount.
struct Size {
    const char *name;
    uint64_t bytes;
    uint32_t count;  // transfers per measurement
};
// Counts shrink as sizes grow: 800 x 4 KiB is 3,276,800 bytes, while 24 x 4 MiB is 96 MiB per
// measurement.
const Size kSizes[] = {{"4 KiB", 4096, 800}, {"64 KiB", 65536, 400}, {"1 MiB", 1 << 20, 64}, {"4 MiB", 4 << 20, 24}};

// Reads whitespace-separated numbers until the first token that is not one, so an error reply or
// empty text gives an empty vector, which callers treat as a failed round.
std::vector<double> Numbers(const std::string &text)
{
    std::istringstream in(text);
    std::vector<double> v;
    double d = 0;
    while (in >> d) {
        v.push_back(d);
    }
    return v;
}

// The remote buffer address goes into the command text as 0x-prefixed hex, the same form Start
// accepts back from "alloc" through stoull with base 0.
std::string Hex(uint64_t v)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// One table of transfers: bandwidth and latency rows per size and window.
void Transfers(FabricHost &a, uint32_t nb, uint64_t buf, const std::string &what, const std::string &baseTest,
               const std::string &latTest, int rounds, std::vector<Row> &rows)
{
    // Each of the 4 sizes runs at windows 1 and 8 and yields three rows, so one call adds 24 rows.
    for (const auto &s : kSizes) {
        for (uint32_t window : {1U, 8U}) {
            Row bw{what + " " + s.name + " x" + std::to_string(window) + " vs " + baseTest, "MB/s", {}, {}, {}, ""};
            Row p50{what + " " + s.name + " x" + std::to_string(window) + " p50 vs " + latTest, "us", {}, {}, {}, ""};
            // p99 has no perftest counterpart: its base is a copy of ours and its ratio is fixed
            // at 1, with "-" in the last field.
            Row p99{what + " " + s.name + " x" + std::to_string(window) + " p99", "us", {}, {}, {}, "-"};
            for (int r = 0; r < rounds; ++r) {
                // The direction comes from the label: any label containing "write" sends "w",
                // every other one "r".
                std::string dir = what.find("write") != std::string::npos ? "w" : "r";
                // bxfer gets direction, node id, remote address, size, window and count/window+1
                // batches: 4 KiB gives 801 at window 1 and 800/8+1 = 101 at window 8. The reply is
                // read as bandwidth, p50 and p99, in that order.
                auto ours = Numbers(a.Cmd("bxfer " + dir + " " + std::to_string(nb) + " " + Hex(buf) + " " +
                                          std::to_string(s.bytes) + " " + std::to_string(window) + " " +
                                          std::to_string(s.count / window + 1)));
                // Bandwidth runs with -O set to the same window; the latency test runs separately
                // with no window option.
                auto pt = ryx::bench::RunPerftest(baseTest, s.bytes, s.count, {"-O", std::to_string(window)});
                auto lat = ryx::bench::RunPerftest(latTest, s.bytes, s.count);
                // A reply that is not exactly three numbers drops the round after both perftest
                // runs have been made, so a row can end with fewer samples than rounds, or none.
                if (ours.size() != 3) {
                    continue;
                }
                bw.ours.push_back(ours[0]);
                bw.base.push_back(pt.MBps());
                // Bandwidth is ours / perftest but latency is perftest / ours, so above 1 means
                // ours is better in both: 900 vs 1000 MB/s gives 0.9, a p50 of 20 us vs 10 us
                // gives 0.5. A zero divisor records 0.
                bw.ratio.push_back(pt.MBps() > 0 ? ours[0] / pt.MBps() : 0);
                p50.ours.push_back(ours[1]);
                p50.base.push_back(lat.P50Us());
                p50.ratio.push_back(ours[1] > 0 ? lat.P50Us() / ours[1] : 0);
                p99.ours.push_back(ours[2]);
                p99.base.push_back(ours[2]);
                p99.ratio.push_back(1);
            }
            rows.push_back(bw);
            rows.push_back(p50);
            rows.push_back(p99);
        }
    }
}

void Messages(FabricHost &a, uint32_t nb, int rounds, std::vector<Row> &rows)
{
    for (uint32_t threads : {1U, 8U}) {
        Row rt{"message round trip x" + std::to_string(threads) + " p50 vs 2 x tag_lat", "us", {}, {}, {}, "<= 2x"};
        Row rate{"message round trips x" + std::to_string(threads), "ops/s", {}, {}, {}, "-"};
        for (int r = 0; r < rounds; ++r) {
            // bmsg gets node id, threads and 2000/threads per thread: 1 thread does 2000, 8
            // threads do 250 each, the same 2000 in total. The reply is read as rate then p50.
            auto ours = Numbers(a.Cmd("bmsg " + std::to_string(nb) + " " + std::to_string(threads) + " " +
                                      std::to_string(2000 / threads)));
            // An 8-byte tag_lat measures one way; a round trip is two messages, so the baseline is
            // twice its p50.
            auto lat = ryx::bench::RunPerftest("tag_lat", 8, 2000);
            if (ours.size() != 3) {
                continue;
            }
            double base = 2 * lat.P50Us();
            rt.ours.push_back(ours[1]);
            rt.base.push_back(base);
            rt.ratio.push_back(ours[1] > 0 ? base / ours[1] : 0);
            rate.ours.push_back(ours[0]);
            // The rate has no perftest counterpart: base copies ours and ratio is 1.
            rate.base.push_back(ours[0]);
            rate.ratio.push_back(1);
        }
        rows.push_back(rt);
        rows.push_back(rate);
    }
}

// "openssl speed" of AES-128-GCM at 64 KiB, MB/s: the last field of its
// last line, in 1000s of bytes per second ("123456.78k").
double OpensslRate()
{
    // The shell keeps only the last line of output and drops stderr; PATH is limited to the system
    // directories.
    auto run = ryx::test::RunProcess({"/bin/sh", "-c",
                                      "openssl speed -evp aes-128-gcm -bytes 65536 -seconds 1 "
                                      "2>/dev/null | tail -n 1"},
                                     {"PATH=/usr/bin:/bin"});
    std::istringstream in(run.out);
    std::string field;
    std::string last;
    while (in >> field) {
        last = field;
    }
    // No output gives 0. strtod stops at the "k", so "123456.78k" reads as 123456.78 thousand
    // bytes per second and returns 123.46 MB/s.
    return last.empty() ? 0 : std::strtod(last.c_str(), nullptr) / 1000;
}

// Both hosts must come up and answer "0" to the same registration; the checks short-circuit, so b
// is not asked when a fails.
bool Start(TwoNodes &nodes, uint64_t &buf)
{
    if (!nodes.Up() || nodes.a->Cmd("reg 5 500:echo") != "0" || nodes.b->Cmd("reg 5 500:echo") != "0") {
        printf("the two hosts did not come up\n");
        return false;
    }
    // 33554432 bytes is 32 MiB, eight times the largest 4 MiB size. stoull with base 0 takes
    // decimal or 0x hex and throws on a reply that is not a number; a zero address fails the
    // start.
    buf = std::stoull(nodes.b->Cmd("alloc 33554432 1"), nullptr, 0);
    return buf != 0;
}

int Measure(int rounds)
{
    // Gives loopback its state and the two extra addresses inside the fresh namespace; "replace"
    // instead of "add" keeps the command from failing when an address is already there, and any
    // failure ends the run before a host starts.
    if (system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up && ip addr replace 127.0.0.2/8 dev lo && "
               "ip addr replace 127.0.0.3/8 dev lo") != 0) {
        printf("namespace addresses failed\n");
        return 1;
    }
    const char *tls = getenv("UCX_TLS");
    printf("== UCX_TLS=%s, UCX_NET_DEVICES=lo\n", tls != nullptr ? tls : "(default)");
    std::vector<Row> rows;
    {
        TwoNodes nodes;
        uint64_t buf = 0;
        if (!Start(nodes, buf)) {
            return 1;
        }
        // Every transfer and message goes from host a to host b's node id, into b's buffer.
        uint32_t nb = nodes.b->Nid();
        if (Wanted("one-sided")) {
            Transfers(*nodes.a, nb, buf, "one-sided write", "ucp_put_bw", "ucp_put_lat", rounds, rows);
            Transfers(*nodes.a, nb, buf, "one-sided read", "ucp_get", "ucp_get", rounds, rows);
        }
        if (Wanted("messages")) {
            Messages(*nodes.a, nb, rounds, rows);
        }
        if (Wanted("two-sided")) {
            // Sent only after the one-sided and message tables have run; its reply is not checked.
            nodes.a->Cmd("twoside 1");
            Transfers(*nodes.a, nb, buf, "two-sided write, no TLS", "tag_bw", "tag_lat", rounds, rows);
            Transfers(*nodes.a, nb, buf, "two-sided read, no TLS", "tag_bw", "tag_lat", rounds, rows);
        }
    }
#ifdef KEYSTORE_FIXTURE
    // Compiled only with KEYSTORE_FIXTURE; if Make fails the table is skipped without a message.
    if (Wanted("tls")) {
        ryx::test::TlsRows tls;
        if (tls.Make()) {
            const std::string &conf = tls.rows;
            // Both hosts get the same TLS configuration.
            TwoNodes nodes(conf, conf);
            uint64_t buf = 0;
            if (Start(nodes, buf)) {
                Transfers(*nodes.a, nodes.b->Nid(), buf, "two-sided write, TLS", "tag_bw", "tag_lat", rounds, rows);
                Transfers(*nodes.a, nodes.b->Nid(), buf, "two-sided read, TLS", "tag_bw", "tag_lat", rounds, rows);
            }
            // The cipher rate is printed as a reference even when the TLS hosts did not start.
            printf("openssl speed -evp aes-128-gcm -bytes 65536: %.0f MB/s\n", OpensslRate());
        }
    }
#endif
    // All tables are printed together, after every host pair has been shut down.
    ryx::bench::PrintHeader("node transport (medians; ratio: ours / perftest, latency: perftest / ours)");
    for (const auto &row : rows) {
        ryx::bench::PrintRow(row);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("node_transport [--rounds=N] [--only=one-sided|messages|two-sided|tls] [--tcp-only]",
                                  "Two fabric hosts in a network namespace of the run's own: writes, reads and "
                                  "node\nmessages against ucx_perftest in the same namespace (default 1 round).");
    usage.Help(argc, argv);
    int rounds = 1;
    bool tcpOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // "--only=" with an empty value is accepted and keeps every table; only a non-empty value
        // is checked against the list.
        if (usage.Option(arg, "--only", gOnly)) {
            // The parent passes "--only=" on to the namespace when none was given.
            if (!gOnly.empty()) {
                usage.OneOf(gOnly, "one-sided|messages|two-sided|tls");
            }
        } else if (arg == "--tcp-only") {
            tcpOnly = true;
        } else if (!usage.Option(arg, "--rounds", rounds)) {
            usage.Refuse("unknown argument '" + arg + "'");
        }
    }
    // The parent sets RYX_NETNS_CHILD before re-executing itself, so the copy inside the namespace
    // measures instead of spawning again.
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        return Measure(rounds);
    }
    // Probes once so a refused unshare gives one clear message instead of failing each spawned
    // run.
    if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
        printf("network namespaces are refused here (unshare -n failed)\n");
        return 1;
    }
    // readlink does not add a terminating NUL; the zeroed buffer and size-1 keep the path
    // terminated.
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 1;
    }
    // These variables are inherited by each spawned child.
    setenv("RYX_NETNS_CHILD", "1", 1);
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    // The hosts log at info, as a daemon does; the tests' hosts keep debug lines.
    setenv("RYX_MF_HOST_LOG_LEVEL", "2", 1);
    int status = 0;
    // TCP runs first, then UCX's own choice; --tcp-only stops after the first.
    for (bool tcp : {true, false}) {
        if (!tcp && tcpOnly) {
            break;
        }
        if (tcp) {
            setenv("UCX_TLS", "tcp", 1);
        } else {
            // Unset rather than emptied, so the child reports "(default)" and UCX picks its
            // transports.
            unsetenv("UCX_TLS");
        }
        // Flushes so buffered parent output is not printed after, or duplicated by, the child's.
        fflush(stdout);
        // Rounds and --only are passed on explicitly; the exit statuses are ORed, so any failed
        // run makes the result nonzero.
        status |= ryx::test::WaitExit(ryx::test::SpawnProcess(
            {"/usr/bin/unshare", "-n", self, "--rounds=" + std::to_string(rounds), "--only=" + gOnly}));
    }
    return status;
}
