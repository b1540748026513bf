// The secured session end to end over the scripted client: login, SASL from
// the install tree, the session with its TLS material, the environment
// afterwards, a real GSSAPI exchange with the recorded texts, failures that
// leave no session, waits, adoption and repeated set-ups.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/run_process.h"
#include "zk_secure_util.h"

// The process environment array, copied by ExchangeHere to build the server's environment.
extern char **environ;

namespace ryx::test {
namespace {

constexpr int kRecvTimeoutMs = 10000;
// Two hosts in one text; the client must receive it verbatim, as the check on seen.hosts requires.
constexpr const char *kHosts = "127.0.0.1:2181,127.0.0.1:2182";

// Falls back to an empty text when uname fails; the result is both the SASL host given to set-up
// and the one the client must report.
std::string NodeName()
{
    struct utsname name {};
    return uname(&name) == 0 ? name.nodename : "";
}

// The records of one secured call; their texts live here.
struct SecureParams {
    std::string service = "zookeeper";
    std::string host = NodeName();
    std::string mech = "GSSAPI";
    std::string cert;
    std::string principal;
    std::string keytab;
    // auth holds c_str() pointers into the strings above, so after changing any of them Point must
    // run again; a copy of this struct would still point into the original's strings.
    AuthParamsStuc auth{};
    RyxZkConfParams conf{};

    // connectTimeout, 5 by default, goes into the conf record; the failed-wait test passes 2 and
    // then 30.
    SecureParams(const ZkSecureFixture &f, const std::string &certText, int connectTimeout = 5)
        : cert(certText), principal(Kdc().client.principal), keytab(f.EncKeytab())
    {
        conf = f.Conf(true, connectTimeout);
        Point();
    }
    void Point()
    {
        auth.principleName = service.c_str();
        auth.principleHostname = host.c_str();
        auth.strategy = mech.c_str();
        auth.cert = cert.c_str();
        auth.enable = true;
        auth.clientPrinciple = principal.c_str();
        auth.clientKeytab = keytab.c_str();
    }
};

int OpenSecure(SecureParams &p)
{
    return RyxZookeeperInit(kHosts, kRecvTimeoutMs, &p.auth, &p.conf, kZkSecureLibDir);
}

// Asks the client library loaded at g_handleZkMt what it was given; if that library lacks
// FakeZkSaslSeen the record comes back value-initialised.
FakeZkSaslRecord Seen()
{
    FakeZkSaslRecord record{};
    auto fn = reinterpret_cast<FakeZkSaslSeenFn>(dlsym(g_handleZkMt, "FakeZkSaslSeen"));
    if (fn != nullptr) {
        fn(&record);
    }
    return record;
}

// True when lines ending with each text appear in this order.
bool InOrder(LogCapture &capture, const std::vector<std::string> &texts)
{
    // next counts wanted texts matched so far, and other lines in between are skipped. Trace with
    // {A, B}: lines "..A", "x", "..B" move next from 0 to 1, ignore "x", then reach 2, the size,
    // and return true. texts must be non-empty, since texts[0] is read on the first line.
    size_t next = 0;
    for (const auto &t : capture.Texts()) {
        const std::string &want = texts[next];
        if (t.size() >= want.size() && t.compare(t.size() - want.size(), want.size(), want) == 0 &&
            ++next == texts.size()) {
            return true;
        }
    }
    return false;
}

size_t CountEndingWith(LogCapture &capture, const std::string &text)
{
    size_t n = 0;
    for (const auto &t : capture.Texts()) {
        n += t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0 ? 1 : 0;
    }
    return n;
}

// Removes before closing and closes only a non-null handle, so it can start each round even when
// no session exists.
void CloseSession()
{
    zhandle_t *zh = RyxGetZkHandle();
    RyxRemoveZkHandle();
    if (zh != nullptr) {
        (void)DoDlZookeeperClose(zh);
    }
}

// One SASL exchange from this process (through the SASL library libzkglue
// loaded) with the server program; the name the server authenticated.
class SaslPeer {
public:
    // The exchange runs in a forked copy of this process: the GSSAPI plug-in
    // keeps state of its own that is not this library's to release.
    static std::string Exchange(const FakeZkSaslRecord &seen, const std::string &serviceKeytab)
    {
        // The pipe carries the authenticated name from the child back to this process.
        int result[2];
        if (pipe(result) != 0) {
            return "<pipe>";
        }
        pid_t child = fork();
        if (child == 0) {
            close(result[0]);
            std::string name = ExchangeHere(seen, serviceKeytab);
            ssize_t written = write(result[1], name.data(), name.size());
            // _exit skips atexit handlers and static destructors, so buffers and objects copied
            // from the parent are not flushed or destroyed a second time; exit code 1 marks a
            // short write.
            _exit(written == static_cast<ssize_t>(name.size()) ? 0 : 1);
        }
        close(result[1]);
        // child is -1 when fork failed, giving "<fork>"; the write end is closed first so ReadAll
        // sees end of file once the child exits.
        std::string name = child > 0 ? ReadAll(result[0]) : "<fork>";
        close(result[0]);
        // The name comes back bare only when the child also exited with 0; otherwise a marker is
        // appended so the caller's comparison fails with a readable value.
        return child > 0 && WaitExit(child) == 0 ? name : name + " <exchange process failed>";
    }

private:
    static std::string ExchangeHere(const FakeZkSaslRecord &seen, const std::string &serviceKeytab)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            return "<socketpair>";
        }
        // Drops this process's KRB5_KTNAME, which set-up points at a memory keytab, and
        // ASAN_OPTIONS, then adds fresh ones, so the server reads the service keytab file.
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (entry.rfind("KRB5_KTNAME=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0) {
                env.push_back(entry);
            }
        }
        env.push_back("KRB5_KTNAME=FILE:" + serviceKeytab);
        env.push_back("ASAN_OPTIONS=detect_leaks=0");  // the server is a helper, not under test
        // The server gets the service and host the client recorded, so both sides use the same
        // ones; fds[1] is passed for both descriptor arguments.
        pid_t pid = SpawnProcess({RYX_ZK_SASL_SERVER, seen.service, seen.saslHost}, &env, fds[1], fds[1]);
        // Closing the parent's copy of fds[1] lets a server exit show as end of file on fds[0]
        // instead of a blocked read.
        close(fds[1]);
        std::string name = pid > 0 ? Run(fds[0], seen) : "<spawn>";
        close(fds[0]);
        int status = pid > 0 ? WaitExit(pid) : -1;
        return status == 0 ? name : name + " <server exit " + std::to_string(status) + ">";
    }
    // Looks functions up in g_handleSasl, the library libzkglue loaded, so the exchange runs on
    // that same SASL library.
    template <typename F>
    static F Fn(const char *name)
    {
        return reinterpret_cast<F>(dlsym(g_handleSasl, name));
    }
    // Frame: a four-byte big-endian length, then the bytes; a zero length sends the header alone.
    static bool Send(int fd, const char *data, unsigned len)
    {
        uint32_t be = htonl(len);
        return write(fd, &be, 4) == 4 && (len == 0 || write(fd, data, len) == static_cast<ssize_t>(len));
    }
    // read may return fewer bytes than asked, hence the loop; false on a short header, end of
    // file, an error or an empty frame, so a zero-length frame also ends the exchange.
    static bool Receive(int fd, std::string &frame)
    {
        uint32_t be = 0;
        if (read(fd, &be, 4) != 4) {
            return false;
        }
        frame.assign(ntohl(be), '\0');
        size_t got = 0;
        while (got < frame.size()) {
            ssize_t n = read(fd, &frame[got], frame.size() - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return !frame.empty();
    }
    // Answers each prompt up to SASL_CB_LIST_END with an empty result.
    static void Answer(sasl_interact_t *prompts)
    {
        for (sasl_interact_t *p = prompts; p != nullptr && p->id != SASL_CB_LIST_END; ++p) {
            p->result = "";
            p->len = 0;
        }
    }
    // Protocol: the client sends the mechanism name, then its first response; each server frame
    // starting with 'C' carries a challenge after that byte, answered by one step; a frame of 'O'
    // followed by a name ends in success, anything else in "<exchange failed>".
    static std::string Run(int fd, const FakeZkSaslRecord &seen)
    {
        auto clientNew = Fn<decltype(&sasl_client_new)>("sasl_client_new");
        auto clientStart = Fn<decltype(&sasl_client_start)>("sasl_client_start");
        auto clientStep = Fn<decltype(&sasl_client_step)>("sasl_client_step");
        auto dispose = Fn<decltype(&sasl_dispose)>("sasl_dispose");
        sasl_conn_t *conn = nullptr;
        if (clientNew == nullptr || clientNew(seen.service, seen.saslHost, nullptr, nullptr, nullptr, 0, &conn) != 0) {
            return "<client_new>";
        }
        const char *out = nullptr;
        unsigned outLen = 0;
        const char *mech = nullptr;
        sasl_interact_t *prompts = nullptr;
        int rc;
        while ((rc = clientStart(conn, seen.mechlist, &prompts, &out, &outLen, &mech)) == SASL_INTERACT) {
            Answer(prompts);
        }
        std::string result = "<client_start " + std::to_string(rc) + ">";
        std::string frame;
        // Only SASL_OK or SASL_CONTINUE go on; any other code keeps result as "<client_start "
        // plus that code.
        if ((rc == SASL_OK || rc == SASL_CONTINUE) && Send(fd, mech, static_cast<unsigned>(strlen(mech))) &&
            Send(fd, out, outLen)) {
            while (Receive(fd, frame) && frame[0] == 'C') {
                while ((rc = clientStep(conn, frame.data() + 1, static_cast<unsigned>(frame.size() - 1), &prompts, &out,
                                        &outLen)) == SASL_INTERACT) {
                    Answer(prompts);
                }
                if ((rc != SASL_OK && rc != SASL_CONTINUE) || !Send(fd, out, outLen)) {
                    // Marks the failed step, so the result below reads "<exchange failed>".
                    frame = "F";
                    break;
                }
            }
            result = !frame.empty() && frame[0] == 'O' ? frame.substr(1) : "<exchange failed>";
        }
        // Reached on every path after sasl_client_new succeeded, so the connection is disposed
        // whatever the outcome.
        dispose(&conn);
        return result;
    }
};

class ZkSecureSession : public ::testing::Test {
protected:
    // The fixture is built once for the whole suite and only when a KDC is available; SetUp checks
    // for it before each test.
    static void SetUpTestSuite()
    {
        if (!Kdc::Available()) {
            return;
        }
        sFixture = new ZkSecureFixture();
        ASSERT_TRUE(sFixture->Make());
    }
    static void TearDownTestSuite() { delete sFixture; }
    void SetUp() override
    {
        RYX_REQUIRE_KDC();
        ASSERT_NE(sFixture, nullptr);
    }
    static ZkSecureFixture *sFixture;
};
ZkSecureFixture *ZkSecureSession::sFixture = nullptr;

// Skipped unless the test KDC has a ZooKeeper service keytab, which the real GSSAPI exchange at
// the end needs.
TEST_F(ZkSecureSession, OpensWithLoginSaslAndTlsMaterial)
{
    const ZkSecureFixture &f = *sFixture;
    Kdc kdc;
    if (kdc.zookeeper.keytabPath.empty()) {
        GTEST_SKIP() << "the test KDC has no ZooKeeper service principal";
    }
    // The set-up must log keytab, kinit, certificate and session steps in that order, call
    // zookeeper_init_sasl once and neither other init, pass hosts, timeout, service, node name and
    // mechanism through unchanged, have the TLS material decrypted before connecting, leave
    // KRB5_KTNAME and KRB5CCNAME on memory names with the temporary keytab emptied, and then let a
    // real SASL exchange from the recorded values authenticate the client principal.
    ZK_IN_CHILD({
        InstallTreeEnv tree;
        ScopedEnv mode("RYX_FAKE_ZK_MODE", std::string("connect"));
        ScopedEnv delay("RYX_FAKE_ZK_DELAY_MS", std::string("200"));
        LogCapture capture;
        SecureParams p(f, f.CertText());
        ZK_CHECK_EQ(OpenSecure(p), 0);
        ZK_CHECK(InOrder(
            capture, {"Getting PlainText of Keytab Success", "Zookeeper keytab kinit Success", "Get plainText success",
                      "ZOO_SESSION_EVENT, path: , state: 3", "Has connected to zookeeper server. session: 10000"}));
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SASL), 1);
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT2), 0);
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SSL), 0);
        FakeZkSaslRecord seen = Seen();
        ZK_CHECK_EQ(std::string(seen.hosts), kHosts);
        ZK_CHECK_EQ(seen.recvTimeout, kRecvTimeoutMs);
        ZK_CHECK_EQ(seen.flags, 0);
        ZK_CHECK_EQ(std::string(seen.service), "zookeeper");
        ZK_CHECK_EQ(std::string(seen.saslHost), NodeName());
        ZK_CHECK_EQ(std::string(seen.mechlist), "GSSAPI");
        ZK_CHECK(!seen.hadCallbacks && !seen.hadClientId && !seen.hadContext && seen.hadLogCallback);
        // The material was in place when the session connected.
        ZK_CHECK(seen.connected && !seen.certRecordNull);
        ZK_CHECK_EQ(std::string(seen.certstr), f.PlainCertText());
        ZK_CHECK_EQ(std::string(seen.ca), f.Ca());
        ZK_CHECK_EQ(std::string(seen.cert), f.Issued().cert);
        ZK_CHECK_EQ(std::string(seen.key), f.Issued().key);
        ZK_CHECK_EQ(std::string(seen.passwd), kKeyPassword);

        ZK_CHECK_EQ(Env("KRB5_KTNAME"), "MEMORY:RYXSecurityKTName");
        ZK_CHECK_EQ(Env("KRB5CCNAME"), "MEMORY:RYXZkCCName");
        ZK_CHECK_EQ(KrbLook::KeytabEntries("MEMORY:RYXZkKTName"), 0);
        ZK_CHECK(CryptorCountBalanced());

        // The ticket in the cache authenticates the client to the service.
        // The server names the client without the default realm.
        std::string name = SaslPeer::Exchange(seen, kdc.zookeeper.keytabPath);
        ZK_CHECK_EQ(name + "@" + EnvOr("RYX_KRB5_REALM"), kdc.client.principal);

        CloseSession();
    });
}

// With the cert text "false" the session opens with a null certificate record and no certificate
// decryption line.
TEST_F(ZkSecureSession, CertFalseOpensWithoutTlsMaterial)
{
    const ZkSecureFixture &f = *sFixture;
    ZK_IN_CHILD({
        InstallTreeEnv tree;
        ScopedEnv mode("RYX_FAKE_ZK_MODE", std::string("connect"));
        ScopedEnv delay("RYX_FAKE_ZK_DELAY_MS", std::string("50"));
        LogCapture capture;
        SecureParams p(f, "false");
        ZK_CHECK_EQ(OpenSecure(p), 0);
        ZK_CHECK(!capture.HasLineEndingWith("Get plainText success"));
        FakeZkSaslRecord seen = Seen();
        ZK_CHECK(seen.connected && seen.certRecordNull);
        CloseSession();
    });
}

// One failure case: name selects the set-up in LeavesNoSession, line is the expected log ending,
// auditStep the step whose failure record must appear once, and initCalls and closeCalls the
// expected FAKE_ZOOKEEPER_INIT_SASL and FAKE_ZOOKEEPER_CLOSE counts.
struct FailureRow {
    const char *name;
    std::string line;
    const char *auditStep;  // null: no audit record of the set-up
    int initCalls;
    int closeCalls;
};

// Lets the test framework print a row by its name instead of its bytes.
void PrintTo(const FailureRow &row, std::ostream *out)
{
    *out << row.name;
}

class ZkSecureFailure : public ZkSecureSession, public ::testing::WithParamInterface<FailureRow> {};

// Each row must fail with its line, no handle and its audit record, and a normal call afterwards
// in the same process must still open a session, raising the init count by one.
TEST_P(ZkSecureFailure, LeavesNoSession)
{
    const ZkSecureFixture &f = *sFixture;
    const FailureRow &row = GetParam();
    std::string rowName = row.name;
    std::string empty = WriteFile(f.Dir() + "/empty.keytab", "");
    Kdc kdc;
    ZK_IN_CHILD({
        InstallTreeEnv tree;
        ScopedEnv delay("RYX_FAKE_ZK_DELAY_MS", std::string("50"));
        AuditCapture audit;
        std::string cert = rowName == "noHandleCertFalse"   ? "false"
                           : rowName == "domainOnePassword" ? f.CertText("password.d1")
                                                            : f.CertText();
        SecureParams p(f, cert);
        std::optional<ScopedEnv> mode;
        std::optional<ScopedEnv> env;
        if (rowName == "emptyKeytab") {
            // The empty file's path is appended to the expected line below, since that message
            // ends with the keytab path.
            p.keytab = empty;
        } else if (rowName == "keytabWithoutPrincipal") {
            // A keytab without the client principal, read unencrypted, so the failure comes at the
            // entry lookup.
            p.keytab = kdc.third.keytabPath;
            p.conf.isKeytabEncrypt = false;
        } else if (rowName == "binaryTypeUnset") {
            // std::nullopt unsets the variable for the row's scope.
            env.emplace("RYX_BINARY_TYPE", std::nullopt);
        } else if (rowName == "noSaslLibrary") {
            env.emplace("RYX_VERSION", std::string("nosasl"));
        } else if (rowName == "noHandleCertFalse" || rowName == "noHandle") {
            mode.emplace("RYX_FAKE_ZK_MODE", std::string("nohandle"));
        } else if (rowName == "noSocketRecord") {
            mode.emplace("RYX_FAKE_ZK_MODE", std::string("nosock"));
        }
        p.Point();
        {
            LogCapture capture;
            ZK_CHECK_EQ(OpenSecure(p), -1);
            ZK_CHECK(capture.HasLineEndingWith(row.line + (rowName == "emptyKeytab" ? empty : "")));
            ZK_CHECK(RyxGetZkHandle() == nullptr);
        }
        size_t setUpAudits = audit.Count("[zookeeper][RyxZookeeperInit][");
        if (row.auditStep != nullptr) {
            // Only the named step's record is required; with no step, no set-up record of any step
            // may appear.
            ZK_CHECK_EQ(audit.Count(std::string("[zookeeper][RyxZookeeperInit][") + row.auditStep + "][failed]"), 1u);
        } else {
            ZK_CHECK_EQ(setUpAudits, 0u);
        }
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SASL), row.initCalls);
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_CLOSE), row.closeCalls);
        ZK_CHECK(CryptorCountBalanced());

        // A call the client answers normally then creates a new session.
        mode.reset();
        env.reset();
        ScopedEnv connect("RYX_FAKE_ZK_MODE", std::string("connect"));
        SecureParams good(f, f.CertText());
        ZK_CHECK_EQ(OpenSecure(good), 0);
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SASL), row.initCalls + 1);
        CloseSession();
    });
}

// Trace of the counts: rows failing before a session is requested show 0 and 0; noHandle calls
// init once but gets no handle to close; noSocketRecord gets a handle, finds no socket record and
// closes it, so 1 and 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, ZkSecureFailure,
    ::testing::Values(FailureRow{"emptyKeytab", "Fail to get keyTable value. keyTable path:", "DoVyqDecryp", 0, 0},
                      FailureRow{"keytabWithoutPrincipal",
                                 "zkClient init authentication failed. Error info: GetEntry Failed", nullptr, 0, 0},
                      FailureRow{
                          "binaryTypeUnset",
                          "The env parameters (RYX_HOME or RYX_VERSION or RYX_BINARY_TYPE) are null, Please check.",
                          "sasl_set_path", 0, 0},
                      FailureRow{"noSaslLibrary", "Failed to load sasl dynamic library <libsasl2.so> with error <>",
                                 "Sasl_DlInitialize", 0, 0},
                      FailureRow{"domainOnePassword", "Failed to decrypt password", "DoVyqDecryp", 0, 0},
                      FailureRow{"noHandleCertFalse", "zookeeper init failed.", "ZookeeperInit", 1, 0},
                      FailureRow{"noHandle", "RyxZookeeperInit failed. zk init failed.", "ZkTlsSet", 1, 0},
                      FailureRow{"noSocketRecord", "RyxZookeeperInit failed. fd init failed.", "ZkTlsSet", 1, 1}),
    [](const ::testing::TestParamInfo<FailureRow> &info) { return std::string(info.param.name); });

// A 6000 ms delay against connectTimeout 2 gives two one-second waits, two retry lines and a
// failure, yet the handle stays stored; the next call with 30 logs in again but reuses that
// handle, so zookeeper_init_sasl stays at one call.
TEST_F(ZkSecureSession, FailedWaitKeepsTheSessionForTheNextCall)
{
    const ZkSecureFixture &f = *sFixture;
    ZK_IN_CHILD({
        InstallTreeEnv tree;
        ScopedEnv mode("RYX_FAKE_ZK_MODE", std::string("connect"));
        // Connects well after the two one-second rounds.
        ScopedEnv delay("RYX_FAKE_ZK_DELAY_MS", std::string("6000"));
        LogCapture capture;
        SecureParams p(f, f.CertText(), 2);
        ZK_CHECK_EQ(OpenSecure(p), -1);
        ZK_CHECK_EQ(CountEndingWith(capture, "Trying to connect zk server ..."), 2u);
        ZK_CHECK(capture.HasLineEndingWith("Failed to connect to zookeeper after <2s> retry"));
        zhandle_t *kept = RyxGetZkHandle();
        ZK_CHECK(kept != nullptr);

        SecureParams again(f, f.CertText(), 30);
        ZK_CHECK_EQ(OpenSecure(again), 0);
        ZK_CHECK_EQ(CountEndingWith(capture, "Zookeeper keytab kinit Success"), 2u);
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SASL), 1);
        ZK_CHECK(RyxGetZkHandle() == kept);
        ZK_CHECK(CryptorCountBalanced());
        CloseSession();
    });
}

// Ten rounds of close and open: each adds exactly one init and one kinit line and leaves the
// memory keytab empty; the first close finds no session, so the nine later ones plus the final
// close make ten.
TEST_F(ZkSecureSession, RepeatedRemoveCloseAndInit)
{
    const ZkSecureFixture &f = *sFixture;
    ZK_IN_CHILD({
        InstallTreeEnv tree;
        ScopedEnv mode("RYX_FAKE_ZK_MODE", std::string("connect"));
        ScopedEnv delay("RYX_FAKE_ZK_DELAY_MS", std::string("20"));
        LogCapture capture;
        for (int round = 1; round <= 10; ++round) {
            CloseSession();
            SecureParams p(f, f.CertText());
            ZK_CHECK_EQ(OpenSecure(p), 0);
            ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_INIT_SASL), round);
            ZK_CHECK_EQ(CountEndingWith(capture, "Zookeeper keytab kinit Success"), static_cast<size_t>(round));
            ZK_CHECK_EQ(KrbLook::KeytabEntries("MEMORY:RYXZkKTName"), 0);
        }
        CloseSession();
        ZK_CHECK_EQ(FakeCalls(FAKE_ZOOKEEPER_CLOSE), 10);
        ZK_CHECK(CryptorCountBalanced());
    });
}

TEST_F(ZkSecureSession, SharesOneCryptorCountWithLibsafewire)
{
    const ZkSecureFixture &f = *sFixture;
    // libsafewire is loaded with RTLD_GLOBAL and its cryptor initialised first; after the secured
    // set-up that cryptor must still decrypt password.d0 to kKeyPassword, and one UnInitialize
    // must then return 0. The symbol is the mangled name of the function GetCryptorFn describes.
    ZK_IN_CHILD({
        void *safewire = dlopen(RYX_LIBSAFEWIRE, RTLD_NOW | RTLD_GLOBAL);
        ZK_CHECK(safewire != nullptr);
        using GetCryptorFn = std::shared_ptr<ryx::security::Cryptor> (*)(const std::string &);
        auto getCryptor = reinterpret_cast<GetCryptorFn>(dlsym(
            safewire, "_ZN3ryx8security7Cryptor10GetCryptorERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
        ZK_CHECK(getCryptor != nullptr);
        auto cryptor = getCryptor(ryx::security::Cryptor::GetGVYQ());
        ZK_CHECK(cryptor != nullptr);
        ZK_CHECK(
            cryptor
                ->Initialize(f.Stores().Primary().c_str(), f.Stores().Standby().c_str(), f.Stores().Backup().c_str(), 4)
                .Ok());

        InstallTreeEnv tree;
        ScopedEnv mode("RYX_FAKE_ZK_MODE", std::string("connect"));
        ScopedEnv delay("RYX_FAKE_ZK_DELAY_MS", std::string("20"));
        SecureParams p(f, f.CertText());
        ZK_CHECK_EQ(OpenSecure(p), 0);

        // The set-up's own initialisations left the layer started.
        std::string cipher = ReadFile(f.Dir() + "/password.d0");
        char *plain = nullptr;
        int length = 0;
        ZK_CHECK(cryptor->Decrypt(0, cipher.c_str(), &plain, &length).Ok());
        ZK_CHECK_EQ(std::string(plain, static_cast<size_t>(length)), kKeyPassword);
        free(plain);
        auto last = cryptor->UnInitialize();
        ZK_CHECK_EQ(last.code, 0);
        ZK_CHECK(CryptorCountBalanced());
        CloseSession();
        cryptor.reset();
    });
}

}  // namespace
}  // namespace ryx::test
