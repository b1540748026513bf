// The rows of mf.conf in the reader's order, with the defaults and bounds the
// readers apply (tests/tools/config_doc_test.cc loads files to check them).
#include "tools/config_doc/config_doc.h"

namespace ryx::tools {
namespace {

// Upper bound of the two tierswap rows whose reader accepts up to the largest 32-bit unsigned
// value; it is their `high`, so their accepted text is built from it like any other numeric row.
constexpr uint64_t U32_MAX = 4294967295ULL;
// Accepted text shared by the switch rows. A row with a non-null accepted text is not numeric, so
// its low and high stay 0.
constexpr const char *SWITCH = "`true` or `false`";
// Accepted text shared by every path and name row of the fabric's security and thread-group keys;
// like SWITCH, it leaves low and high at 0.
constexpr const char *TEXT = "text, at most 511 characters";

}  // namespace

// Builds the vector once, as a function-local static, on the first call; every later call returns
// a reference to the same rows for the rest of the run. The order of the entries is the order of
// the generated table, and MfConfTable compares these keys with the reader's.
const std::vector<MfRow> &MfConfRows()
{
    // Each numeric row has a null accepted text; the page builds it from low and high. For
    // example, ryx.mf.port gives 1025 to 65534, while ryx.mf.mem_size has low 53687091200 (50 ×
    // 1073741824, the 50 GiB of its effect) and high 0, so it has no upper bound. A default may
    // sit on a bound: ryx.tierswap.queue.cap.per.path defaults to 65535, which is its low.
    // ryx.tierswap.task.pool.size defaults to 65535 inside 1024 to 65536. The table shows the rows
    // as written here, so adding or moving a row changes the page and what MfConfTable compares.
    static const std::vector<MfRow> rows = {
        {"ryx.mf.ip_mask", "", "`a.b.c.d-e.f.g.h`", "The node's address: the first local IPv4 address in the range.", 0,
         0},
        {"ryx.mf.ip", "", "dotted IPv4", "Address of the inner IPC server that clients on this node use.", 0, 0},
        {"ryx.mf.port", "", nullptr, "Port of node-to-node RPC; the IPC servers use the next port.", 1025, 65534},
        {"ryx.mf.protocol", "", "`rc` or `tcp`",
         "Data path: `rc` moves data by remote memory access and the pool takes pages only as written; `tcp` moves "
         "data in RPC bodies and writes every page of the pool at start (it must fit in physical memory).",
         0, 0},
        {"ryx.mf.mem_size", "", nullptr, "Bytes of the node's share of the pool (at least 50 GiB).", 53687091200ULL, 0},
        {"ryx.mf.water_mark_timer", "`50`", nullptr, "Milliseconds between two water-mark polls of the pool.", 10,
         5000},
        {"ryx.mf.rpc.timeout", "`90000`", nullptr, "Milliseconds a fabric call may take.", 5000, 1800000},
        {"ryx.mf.ipc.thread.num", "`128`", nullptr, "Threads serving the clients' IPC requests.", 1, 128},
        {"ryx.mf.rpc.thread.num", "`128`", nullptr, "Threads serving node-to-node requests.", 1, 128},
        {"ryx.mf.capacity.report.period", "`30000`", nullptr, "Milliseconds between two capacity records in ZooKeeper.",
         100, 180000},
        {"ryx.quarn.rpc.enableTLS", "`true`", SWITCH,
         "TLS on the fabric's links; needs a CA, the certificate, key, pass file and `key.encrypted`.", 0, 0},
        {"ryx.quarn.server.isIsolated", "`true`", SWITCH,
         "Multi-user isolation: a namespace is created with a 32-character token, and requests naming its objects are "
         "checked against it.",
         0, 0},
        {"ryx.quarn.rpc.client.auth.timeout", "`30000`", nullptr,
         "Milliseconds a client's authentication handshake may take.", 15000, 180000},
        {"ryx.quarn.rpc.enableAuthentication", "`true`", SWITCH,
         "Kerberos on the fabric's links; needs every `ryx.quarn.rpc.auth.*` row.", 0, 0},
        {"ryx.quarn.rpc.enableAuthorization", "`true`", SWITCH,
         "Whitelist authorization on the fabric's servers; needs every `ryx.quarn.rpc.author.*` row.", 0, 0},
        {"ryx.quarn.rpc.tls.sdk.ca.cert.path", "(empty)", TEXT,
         "CA certificate the fabric's clients check servers against.", 0, 0},
        {"ryx.quarn.rpc.tls.sdk.crl.path", "(empty)", TEXT, "CRL of the clients' links.", 0, 0},
        {"ryx.quarn.rpc.tls.ca.cert.path", "(empty)", TEXT,
         "CA certificate of node-to-node links and of client certificates presented.", 0, 0},
        {"ryx.quarn.rpc.tls.crl.path", "(empty)", TEXT, "CRL of the servers.", 0, 0},
        {"ryx.quarn.rpc.tls.cert.path", "(empty)", TEXT, "The node's certificate.", 0, 0},
        {"ryx.quarn.rpc.tls.key.path", "(empty)", TEXT, "The node's private key.", 0, 0},
        {"ryx.quarn.rpc.tls.key.pass.path", "(empty)", TEXT, "File holding the key's pass phrase.", 0, 0},
        {"ryx.quarn.rpc.tls.key.encrypted", "(empty)", TEXT,
         "`true` when the pass phrase file is encrypted by the key stores.", 0, 0},
        {"ryx.quarn.rpc.auth.type", "(empty)", TEXT, "Authentication kind (`kerberos`).", 0, 0},
        {"ryx.quarn.rpc.auth.kerb.client.keytab", "(empty)", TEXT, "Keytab of the client principal.", 0, 0},
        {"ryx.quarn.rpc.auth.kerb.server.keytab", "(empty)", TEXT, "Keytab of the server principal.", 0, 0},
        {"ryx.quarn.rpc.auth.kerb.keytab.encrypted", "(empty)", TEXT, "`true` when the keytabs are encrypted.", 0, 0},
        {"ryx.quarn.rpc.auth.domain", "(empty)", TEXT,
         "Kerberos realm; with the two names below it makes the principals name/host@realm.", 0, 0},
        {"ryx.quarn.rpc.auth.client.principle.name", "(empty)", TEXT, "Service part of the client principal.", 0, 0},
        {"ryx.quarn.rpc.auth.server.principle.name", "(empty)", TEXT, "Service part of the server principal.", 0, 0},
        {"ryx.quarn.rpc.author.type", "(empty)", TEXT, "Authorization kind (`whitelist`).", 0, 0},
        {"ryx.quarn.rpc.author.file.path", "(empty)", TEXT, "Whitelist file.", 0, 0},
        {"ryx.quarn.rpc.author.file.encrypted", "(empty)", TEXT, "`true` when the whitelist file is encrypted.", 0, 0},
        {"ryx.quarn.vyq.ksf.primary.path", "(empty)", TEXT, "Primary key-store file of the node's servers.", 0, 0},
        {"ryx.quarn.vyq.ksf.standby.path", "(empty)", TEXT, "Standby key-store file of the node's servers.", 0, 0},
        {"ryx.quarn.vyq.ksf.backup.path", "(empty)", TEXT, "Backup key-store file of the node's servers.", 0, 0},
        {"ryx.quarn.sdk.vyq.ksf.primary.path", "(empty)", TEXT, "Primary key-store file of the fabric's clients.", 0,
         0},
        {"ryx.quarn.sdk.vyq.ksf.standby.path", "(empty)", TEXT, "Standby key-store file of the fabric's clients.", 0,
         0},
        {"ryx.quarn.sdk.vyq.ksf.backup.path", "(empty)", TEXT, "Backup key-store file of the fabric's clients.", 0, 0},
        {"ryx.quarn.worker.thread.groups", "(empty)", TEXT,
         "Worker thread groups of the node-to-node server with `tcp`.", 0, 0},
        {"ryx.quarn.sdk.thread.groups", "(empty)", TEXT, "Worker thread groups of the IPC servers.", 0, 0},
        {"ryx.tierswap.path", "`/tierswap1,/tierswap2`", "comma list of `/dir` or `${VAR}/dir`",
         "Directories of the swap files; other elements, and those whose variable is unset, are dropped (none left: "
         "the default).",
         0, 0},
        {"ryx.tierswap.queue.cap.per.path", "`65535`", nullptr, "Swap requests queued per directory.", 65535, U32_MAX},
        {"ryx.tierswap.task.pool.size", "`65535`", nullptr, "Tasks of the swap engine's pool.", 1024, 65536},
        {"ryx.tierswap.max.aio.count.per.thread", "`65535`", nullptr, "Asynchronous I/Os in flight per swap thread.",
         65535, U32_MAX},
        {"ryx.tierswap.media.type", "`file`", "`file` or `FILE`", "Swap medium: files.", 0, 0},
    };
    // A reference to the static, valid for the rest of the program; callers must not expect a
    // fresh copy.
    return rows;
}

}  // namespace ryx::tools
