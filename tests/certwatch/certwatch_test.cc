// The expiry monitor, one child process per case (the watched path and the
// thread live as long as the process): the audit records of two cycles, the
// run-log lines of the first, and the "certWatch" thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/keystore_support.h"
#include "support/peer_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

using ryx::test::IssuedCert;
using ryx::test::KeyStores;
using ryx::test::PeerProcess;
using ryx::test::ReadFile;
using ryx::test::TempDir;
using ryx::test::TestPki;

// Counts non-overlapping occurrences by resuming after each match: "aaaa" holds "aa" twice, not
// three times.
size_t CountOf(const std::string &text, const std::string &piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

// One comm file per thread, each ending in a newline; the error_code overload turns a missing
// /proc entry into false.
bool HasThread(pid_t pid, const std::string &name)
{
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (ReadFile(task.path().string() + "/comm") == name + "\n") {
            return true;
        }
    }
    return false;
}

// The audit records of the monitor, without the time stamps, concatenated.
std::string Records(const std::string &audit)
{
    std::string flat;
    std::istringstream in(audit);
    for (std::string line; std::getline(in, line);) {
        // Only the first marker of a line counts; rfind steps back from the "]" at `at` to the
        // bracket opening the user name, so "...[ryxtest][ExpiredCheck][Cert][Effective]" gives
        // "[ryxtest][ExpiredCheck][Cert][Effective]", and an unset user gives
        // "[][ExpiredCheck]...".
        size_t at = line.find("][ExpiredCheck][");
        if (at != std::string::npos) {
            flat += line.substr(line.rfind('[', at));
        }
    }
    return flat;
}

class CertwatchMonitor : public ::testing::Test {
protected:
    // Certificates and key stores are made once for the suite and held in static pointers; an
    // ASSERT here returns only from SetUpTestSuite, leaving later members unset.
    static void SetUpTestSuite()
    {
        sDir = new TempDir();
        sPki = new TestPki(sDir->Path());
        ASSERT_TRUE(sPki->Ok());
        // Three certificates come from one test CA: valid, already expired, and ending in ten
        // days, matching the rows that use them.
        sValid = sPki->IssueDated("valid", "127.0.0.1", -1, 30);
        sExpired = sPki->IssueDated("expired", "127.0.0.1", -30, -1);
        sTenDays = sPki->IssueDated("tendays", "127.0.0.1", -1, 10);
        ASSERT_TRUE(sValid.ok && sExpired.ok && sTenDays.ok);
        sStores = new KeyStores();
        // Only TEN_DAYS rows pass these stores to the peer; NONE and UNINITIALISED rows pass none.
        ASSERT_TRUE(sStores->Make({}, 10));
    }
    static void TearDownTestSuite()
    {
        delete sStores;
        delete sPki;
        // The objects are deleted in reverse order of creation; the TempDir goes last because the
        // PKI was made inside its directory.
        delete sDir;
    }

    static TempDir *sDir;
    static TestPki *sPki;
    static KeyStores *sStores;
    static IssuedCert sValid, sExpired, sTenDays;
};
TempDir *CertwatchMonitor::sDir = nullptr;
TestPki *CertwatchMonitor::sPki = nullptr;
KeyStores *CertwatchMonitor::sStores = nullptr;
IssuedCert CertwatchMonitor::sValid, CertwatchMonitor::sExpired, CertwatchMonitor::sTenDays;

// A started monitor: its audit file and its run-log lines.
struct Watch {
    // Each Watch has its own directory, so one row's audit file never holds another row's records.
    TempDir dir;
    PeerProcess peer;
    std::string Audit() const { return ReadFile(dir.Path() + "/audit.log"); }

    bool Start(const std::string &cert, int period, unsigned lead, bool rootKey, bool checkCert, bool withStores)
    {
        // The arguments follow the peer's order AUDIT CERT PERIOD LEAD ROOTKEY CERTFLAG; the three
        // store paths are appended for the ten-argument form.
        std::vector<std::string> args{dir.Path() + "/audit.log", cert,
                                      std::to_string(period),    std::to_string(lead),
                                      rootKey ? "1" : "0",       checkCert ? "1" : "0"};
        if (withStores) {
            args.insert(args.end(), {sStoresPrimary, sStoresStandby, sStoresBackup});
        }
        return peer.Start(args);
    }
    // Takes run-log lines until each piece was seen, in order.
    std::string FindInOrder(const std::vector<std::string> &pieces, int limitMs = 20000)
    {
        // next indexes the first piece not yet seen; all pieces share one deadline, so the limit
        // covers the whole search, not each line.
        size_t next = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        std::string line;
        while (next < pieces.size()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Each WaitLine consumes a "LOG " line that is never read again, so pieces must also
            // appear in line order; returning the missing piece makes the EXPECT_EQ failure name
            // it.
            if (left.count() <= 0 || !peer.WaitLine("LOG ", static_cast<int>(left.count()), &line)) {
                return "missing: " + pieces[next];
            }
            // Several pieces may stand in one line, in order.
            for (size_t at = 0; next < pieces.size() && (at = line.find(pieces[next], at)) != std::string::npos;) {
                at += pieces[next++].size();
            }
        }
        return "";
    }
    // Polls until the audit file holds `count` records, or the deadline.
    bool WaitRecords(size_t count, int limitMs = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        // Each record line holds the marker once; every 50 ms poll re-reads the whole file.
        while (CountOf(Audit(), "][ExpiredCheck][") < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    void Stop()
    {
        // The peer pauses forever, so it has to be killed; SIGKILL may cut a cycle short, which is
        // why only the first two cycles are compared.
        peer.Kill(SIGKILL);
        peer.WaitEnd(5000);
    }

    static std::string sStoresPrimary, sStoresStandby, sStoresBackup;
};
std::string Watch::sStoresPrimary, Watch::sStoresStandby, Watch::sStoresBackup;

TEST_F(CertwatchMonitor, CyclesAuditAndLogEachCheck)
{
    // Watch::Start reads the store paths from these statics, so they must be set before any row
    // starts.
    Watch::sStoresPrimary = sStores->Primary();
    Watch::sStoresStandby = sStores->Standby();
    Watch::sStoresBackup = sStores->Backup();
    // NONE and UNINITIALISED both start the peer without store paths, so the Cryptor is never
    // initialised; they differ only in what their rows expect.
    enum Stores { NONE, TEN_DAYS, UNINITIALISED };
    struct Row {
        const char *name;
        std::string cert;
        unsigned lead;
        bool rootKey;
        bool checkCert;
        Stores stores;
        bool userUnset;
        std::vector<std::string> records;  // one cycle, in order
        std::vector<std::string> lines;    // one cycle, in order
    };
    const std::string user = "[ryxtest][ExpiredCheck]";
    std::vector<Row> rows = {
        {"valid certificate",
         sValid.cert,
         7,
         false,
         true,
         NONE,
         false,
         {user + "[Cert][Effective]"},
         {"LOG info certwatch.cc", "] <is_expired_check> Cert: Effective."}},
        {"certificate ending in 10 days",
         sTenDays.cert,
         30,
         false,
         true,
         NONE,
         false,
         {user + "[Cert][Effective]", user + "[Cert][Close Expired]"},
         {"] <is_expired_check> Cert: Effective.", "] <is_expired_check> Cert: Close Expired."}},
        {"expired certificate",
         sExpired.cert,
         7,
         false,
         true,
         NONE,
         false,
         {user + "[Cert][Expired]"},
         {"LOG warning certwatch.cc"}},
        {"missing file",
         sDir->Path() + "/none.pem",
         7,
         false,
         true,
         NONE,
         false,
         {user + "[Cert][Expired]"},
         {"] <is_expired_check> Cert: Expired."}},
        {"root key, lead 30",
         sValid.cert,
         30,
         true,
         false,
         TEN_DAYS,
         false,
         {user + "[RootKey][Close Expired]"},
         {"LOG info certwatch.cc", "] <is_expired_check> RootKey: Close Expired"}},
        {"root key, lead 7",
         sValid.cert,
         7,
         true,
         false,
         TEN_DAYS,
         false,
         {user + "[RootKey][Effective]"},
         {"] <is_expired_check> RootKey: Effective"}},
        {"expired root key",
         sValid.cert,
         7,
         true,
         false,
         UNINITIALISED,
         false,
         {user + "[RootKey][Expired]"},
         {"LOG warning certwatch.cc", "] <is_expired_check> RootKey: Expired"}},
        {"both flags false", sValid.cert, 7, false, false, NONE, false, {}, {}},
        {"USER unset, certificate",
         sValid.cert,
         7,
         false,
         true,
         NONE,
         true,
         {"[][ExpiredCheck][Cert][Effective]"},
         {"] <is_expired_check> Cert: Effective."}},
        {"USER unset, root key",
         sValid.cert,
         7,
         true,
         false,
         TEN_DAYS,
         true,
         {"[][ExpiredCheck][RootKey][Failed to obtain user name.]"},
         {"LOG info certwatch.cc", "] <is_expired_check> RootKey: Failed to obtain user name."}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The child inherits USER; when it is unset, records carry an empty bracket and the
        // root-key check reports the user-name failure.
        ryx::test::ScopedEnv userEnv("USER", row.userUnset ? std::nullopt : std::optional<std::string>("ryxtest"));
        Watch watch;
        // Period 1 means a cycle about every second, so two cycles fit well within the 20-second
        // limits.
        ASSERT_TRUE(watch.Start(row.cert, 1, row.lead, row.rootKey, row.checkCert, row.stores == TEN_DAYS));
        std::string start =
            "] Start to check if TLS cert <" + row.cert +
            "> and encryption root key expired or not periodically. checkRootKey: " + (row.rootKey ? "1" : "0") +
            ", checkCert: " + (row.checkCert ? "1" : "0") + ", lead: " + std::to_string(row.lead) + ".";
        std::vector<std::string> lines{start};
        lines.insert(lines.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(watch.FindInOrder(lines), "");
        // When no records are expected there is nothing to poll for; after three one-second
        // periods the file must still hold none.
        if (row.records.empty()) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
        } else {
            // Two cycles' worth: the ten-day row expects two records per cycle, so it waits for
            // four.
            EXPECT_TRUE(watch.WaitRecords(2 * row.records.size())) << watch.Audit();
        }
        EXPECT_TRUE(HasThread(watch.peer.Pid(), "certWatch"));
        watch.Stop();
        std::string audit = watch.Audit();
        // Two whole cycles, in order; a third may have begun.
        std::string cycles;
        for (int i = 0; i < 2; ++i) {
            for (const auto &record : row.records) {
                cycles += record;
            }
        }
        std::string flat = Records(audit);
        // Only the first cycles.size() characters are compared, so further records may follow.
        EXPECT_EQ(flat.substr(0, cycles.size()), cycles) << audit;
        // The count in the raw file must equal the count in the flattened text, so no record line
        // was skipped.
        EXPECT_EQ(CountOf(audit, "][ExpiredCheck]["), CountOf(flat, "][ExpiredCheck][")) << audit;
    }
}

TEST_F(CertwatchMonitor, EmptyPathStartsNothing)
{
    Watch watch;
    // An empty path with root-key checking on still logs the start and the null-file warning, but
    // must create no certWatch thread and write no record.
    ASSERT_TRUE(watch.Start("", 1, 7, true, false, false));
    EXPECT_EQ(watch.FindInOrder({"LOG info certwatch.cc",
                                 "] TimingManagement started to create thread <cert_manager> and <root_key_manager>.",
                                 "LOG warning certwatch.cc", "] <is_expired_check> : The cert file is null!"}),
              "");
    EXPECT_FALSE(HasThread(watch.peer.Pid(), "certWatch"));
    // Two seconds exceed the one-second period, so a running monitor would have written a record
    // by now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(CountOf(watch.Audit(), "ExpiredCheck"), 0u);
    watch.Stop();
}

// A period of 0 still pauses a second between cycles.
TEST_F(CertwatchMonitor, PeriodZeroIsNoBusyLoop)
{
    ryx::test::ScopedEnv userEnv("USER", std::string("ryxtest"));
    Watch watch;
    ASSERT_TRUE(watch.Start(sValid.cert, 0, 7, false, true, false));
    // At a one-second pause, three seconds give about three cycles; the bounds 1 and 4 allow
    // timing slack, while a busy loop would write far more.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    size_t cycles = CountOf(watch.Audit(), "[Cert][Effective]");
    watch.Stop();
    EXPECT_GE(cycles, 1u);
    EXPECT_LE(cycles, 4u);
}

}  // namespace
