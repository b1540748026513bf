// CSV history: saving, rotation, clearing, loading, and the mended cases
// (write failures, names with "_", exact file selection, hyphen columns,
// handlers sharing one identification's files, damaged lines, headers and
// files, links).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "support/fresh_process.h"
#include "tuning/meta/history/csv_persist_handler.h"
#include "history_fixture.h"

namespace ryx::tuning::test {
namespace {

namespace fs = std::filesystem;
using Csv = Ident<CsvPersistHandler>;
// This is 128 MiB (128 × 1024 × 1024), the size a history file may reach; the load side logs this
// same number when it refuses a bigger file.
constexpr uint64_t FULL = 134217728;

// The base columns come first, then one "type-key" column per metric in sorted order; TwoRecords
// fills A-x and A-y from type A and B-z from type B.
const std::string kHeader = "datetime,metricsType,metricsIdent,A-x,A-y,B-z\n";

// Each record leaves the other type's columns empty, which gives rows "T1,A,s1,3,4," and
// "T2,B,s2,,,5" under kHeader.
std::vector<Ref<TuningMetrics>> TwoRecords(const std::string &queryIdent = "q", const std::string &field = "f")
{
    return {MakeMetrics("A", "s1", "T1", {{"x", "3"}, {"y", "4"}}, queryIdent, field),
            MakeMetrics("B", "s2", "T2", {{"z", "5"}}, queryIdent, field)};
}

// One run of the identification: a fresh handler loads (a sparse file
// fails the load, as a damaged history would), then saves.
uint32_t SaveRun(const TuningCommonInfo &info, const std::vector<Ref<TuningMetrics>> &records)
{
    // Load comes first because a handler that saves without loading has no history cache and fails
    // with 2000057, as SaveBeforeLoad shows.
    Csv run(info);
    (void)run.Load();
    run.Report(records);
    return run.Save();
}

void Grow(const std::string &path, uint64_t length)
{
    // truncate sets the length either way: past the end it adds a hole that counts toward the size
    // without writing data, and below it it cuts the file.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(length)), 0) << path;
}

TEST(CsvPersistHandler, FirstSaveWritesHeaderAndRows)
{
    const auto &home = SetUpHistoryHome();
    ryx::test::LogCapture log;
    Csv run({"f", "a", "q"});
    ASSERT_EQ(run.Load(), 0u);
    EXPECT_EQ(run.loaded["existHistory"], "false");
    run.Report(TwoRecords());
    ASSERT_EQ(run.Save(), 0u);
    struct stat st {};
    ASSERT_EQ(stat((home.root + "/f").c_str(), &st), 0);
    // The field directory is created owner-only, 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Files are named <queryIdent>_<number>.csv under <root>/<field>, numbered from 1.
    EXPECT_EQ(ReadText(home.root + "/f/q_1.csv"), kHeader + "T1,A,s1,3,4,\nT2,B,s2,,,5\n");
    EXPECT_TRUE(log.HasLineEndingWith("Success to save history record of field: f ident: q"));

    // No run metrics: the warning, nothing written.
    Csv idle({"f", "a", "idle"});
    ASSERT_EQ(idle.Load(), 0u);
    EXPECT_EQ(idle.Save(), 0u);
    EXPECT_TRUE(
        log.HasLineEndingWith("Empty runtime metrics of f_a_idle skipped to convert to table record and write file"));
    EXPECT_FALSE(fs::exists(home.root + "/f/idle_1.csv"));
}

TEST(CsvPersistHandler, SaveBeforeLoad)
{
    SetUpHistoryHome();
    ryx::test::LogCapture log;
    CsvPersistHandler handler;
    ASSERT_EQ(handler.Initialize(), 0u);
    // Save with no Load before it has no history cache and returns 2000057.
    EXPECT_EQ(handler.SaveHistoryRecords({"f", "a", "q"}), 2000057u);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value mHistoryCache"));
}

TEST(CsvPersistHandler, FileFullAtExactly128MiB)
{
    const auto &home = SetUpHistoryHome();
    TuningCommonInfo info{"full", "a", "q"};
    ASSERT_EQ(SaveRun(info, TwoRecords("q", "full")), 0u);
    std::string first = home.root + "/full/q_1.csv";
    std::string row = "T3,A,s3,5,6,\n";
    auto more = [&] {
        return std::vector<Ref<TuningMetrics>>{MakeMetrics("A", "s3", "T3", {{"x", "5"}, {"y", "6"}}, "q", "full"),
                                               MakeMetrics("B", "s4", "T4", {{"z", "7"}}, "q", "full")};
    };
    // The two rows take 13 + 12 = 25 bytes, so growing to FULL - 25 leaves room for exactly them:
    // the append reaches FULL and still goes to q_1.
    uint64_t rows = row.size() + std::string("T4,B,s4,,,7\n").size();
    Grow(first, FULL - rows);
    ASSERT_EQ(SaveRun(info, more()), 0u);
    EXPECT_EQ(fs::file_size(first), FULL);
    EXPECT_FALSE(fs::exists(home.root + "/full/q_2.csv"));

    // This shrinks q_1 to FULL - 24, one byte too full for the 25 bytes. The rows therefore go to
    // a new q_2 that starts with the header, and q_1 keeps its length.
    Grow(first, FULL - rows + 1);
    ASSERT_EQ(SaveRun(info, more()), 0u);
    EXPECT_EQ(fs::file_size(first), FULL - rows + 1);
    EXPECT_EQ(ReadText(home.root + "/full/q_2.csv"), kHeader + row + "T4,B,s4,,,7\n");
}

TEST(CsvPersistHandler, RotationPastTheMaximum)
{
    // Each block runs in a fresh process with its own file-count setting and gathers its failures
    // in why.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        const auto &home = SetUpHistoryHome("ryx.tuning.history.file.max.number = 3\n");
        std::string dir = home.root + "/f";
        fs::create_directory(dir);
        // These are three files with q_3 at FULL, so the next save needs a fourth, one more than
        // the maximum of 3.
        for (int i = 1; i <= 3; ++i) {
            WriteText(dir + "/q_" + std::to_string(i) + ".csv", kHeader + "old" + std::to_string(i) + ",A,s,1,2,\n");
        }
        truncate((dir + "/q_3.csv").c_str(), FULL);
        std::string why;
        // The checks show each file moving down one number: old q_1 is gone, old q_2 becomes q_1,
        // the full q_3 becomes q_2, and the new rows start q_3.
        ryx::test::Want(why, "save", SaveRun({"f", "a", "q"}, TwoRecords()), 0u);
        ryx::test::Want(why, "q_1", ReadText(dir + "/q_1.csv"), kHeader + "old2,A,s,1,2,\n");
        ryx::test::Want(why, "q_2 size", fs::file_size(dir + "/q_2.csv"), FULL);
        ryx::test::Want(why, "q_3", ReadText(dir + "/q_3.csv"), kHeader + "T1,A,s1,3,4,\nT2,B,s2,,,5\n");
        ryx::test::Want(why, "q_4", fs::exists(dir + "/q_4.csv"), false);
        return why;
    });
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // With a maximum of 1, the single full file is replaced by one that holds only the header
        // and the new rows.
        const auto &home = SetUpHistoryHome("ryx.tuning.history.file.max.number = 1\n");
        std::string dir = home.root + "/f";
        fs::create_directory(dir);
        WriteText(dir + "/q_1.csv", kHeader + "old,A,s,1,2,\n");
        truncate((dir + "/q_1.csv").c_str(), FULL);
        std::string why;
        ryx::test::Want(why, "save", SaveRun({"f", "a", "q"}, TwoRecords()), 0u);
        ryx::test::Want(why, "q_1", ReadText(dir + "/q_1.csv"), kHeader + "T1,A,s1,3,4,\nT2,B,s2,,,5\n");
        ryx::test::Want(why, "q_2", fs::exists(dir + "/q_2.csv"), false);
        return why;
    });
}

TEST(CsvPersistHandler, NewColumnStartsAfresh)
{
    const auto &home = SetUpHistoryHome();
    std::string dir = home.root + "/cols";
    fs::create_directory(dir);
    for (int i = 1; i <= 3; ++i) {
        WriteText(dir + "/q_" + std::to_string(i) + ".csv", kHeader + "old,A,s,1,2,\n");
    }
    // Key w is new for type A, so the header widens to A-w, A-x, A-y, B-z. All three files go, and
    // q_1 is written again with only the new row; the old rows are not copied over.
    ASSERT_EQ(SaveRun({"cols", "a", "q"}, {MakeMetrics("A", "s", "T", {{"w", "1"}}, "q", "cols")}), 0u);
    EXPECT_EQ(ReadText(dir + "/q_1.csv"), "datetime,metricsType,metricsIdent,A-w,A-x,A-y,B-z\nT,A,s,1,,,\n");
    EXPECT_FALSE(fs::exists(dir + "/q_2.csv"));
    EXPECT_FALSE(fs::exists(dir + "/q_3.csv"));
}

TEST(CsvPersistHandler, ClearRemovesOnlyTheIdentificationsFiles)
{
    const auto &home = SetUpHistoryHome();
    std::string dir = home.root + "/clr";
    fs::create_directory(dir);
    // q10_1.csv starts with q but belongs to identification q10, and r_1.csv belongs to r.
    for (const char *name : {"q_1.csv", "q_2.csv", "q_9.csv", "r_1.csv", "q10_1.csv"}) {
        WriteText(dir + "/" + name, kHeader);
    }
    CsvPersistHandler handler;
    ASSERT_EQ(handler.Initialize(), 0u);
    ASSERT_EQ(handler.ClearPersistHistoryRecords({"clr", "a", "q"}), 0u);
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir)) {
        left.insert(entry.path().filename());
    }
    // q_1 and q_2 are removed, while q_9, r_1 and q10_1 stay.
    EXPECT_EQ(left, (std::set<std::string>{"q10_1.csv", "q_9.csv", "r_1.csv"}));

    // Clearing a field that has no directory succeeds and leaves the directory created.
    ASSERT_EQ(handler.ClearPersistHistoryRecords({"clr_missing", "a", "q"}), 0u);
    EXPECT_TRUE(fs::is_directory(home.root + "/clr_missing"));
}

TEST(CsvPersistHandler, LoadReadsNewestFiles)
{
    const auto &home = SetUpHistoryHome();
    Csv none({"load_none", "a", "q"});
    ASSERT_EQ(none.Load(), 0u);
    // Loading where no directory exists creates it and reports no history.
    EXPECT_EQ(none.loaded["existHistory"], "false");
    EXPECT_TRUE(fs::is_directory(home.root + "/load_none"));

    std::string dir = home.root + "/load3";
    fs::create_directory(dir);
    for (int i = 1; i <= 3; ++i) {
        WriteText(dir + "/q_" + std::to_string(i) + ".csv", kHeader + "T" + std::to_string(i) + ",A,s,1,2,\n");
    }
    Csv run({"load3", "a", "q"});
    ASSERT_EQ(run.Load(), 0u);
    EXPECT_EQ(run.loaded["existHistory"], "true");
    std::set<std::string> dates;
    for (const auto &record : run.Loaded()) {
        dates.insert(record->mMetricsInfo.datetime);
    }
    // Of the three files, only q_2 and q_3, the two highest numbers, are read with this home's
    // settings.
    EXPECT_EQ(dates, (std::set<std::string>{"T2", "T3"}));
}

TEST(CsvPersistHandler, SavedRecordsLoadBackEqual)
{
    SetUpHistoryHome();
    // Type "t-u" with key "x-y" gives column t-u-x-y, and its extra hyphens must not change the
    // type or key read back.
    std::vector<Ref<TuningMetrics>> saved = {MakeMetrics("A", "s1", "T1", {{"x", "3"}, {"y", "4"}}, "q", "rt"),
                                             MakeMetrics("B", "s2", "T2", {{"z", "5"}}, "q", "rt"),
                                             MakeMetrics("t-u", "s3", "T3", {{"x-y", "7"}}, "q", "rt")};
    ASSERT_EQ(SaveRun({"rt", "a", "q"}, saved), 0u);
    // The loader uses another appId. The row has no appId column, so appId comes back empty, while
    // field and queryIdent come from the identification.
    Csv fresh({"rt", "a2", "q"});
    ASSERT_EQ(fresh.Load(), 0u);
    auto history = fresh.cache->GetQueryHistory("q");
    ASSERT_NE(history, nullptr);
    for (const auto &want : saved) {
        auto list = history->CopyList(want->mMetricsInfo.metricsIdent);
        ASSERT_EQ(list.size(), 1u) << want->mMetricsInfo.metricsIdent;
        const auto &got = list[0]->mMetricsInfo;
        EXPECT_EQ(got.field, "rt");
        EXPECT_EQ(got.appId, "");
        EXPECT_EQ(got.queryIdent, "q");
        EXPECT_EQ(got.datetime, want->mMetricsInfo.datetime);
        EXPECT_EQ(got.metricsType, want->mMetricsInfo.metricsType);
        EXPECT_EQ(got.metrics, want->mMetricsInfo.metrics);
    }
}

TEST(CsvPersistHandler, LineKeepsOwnEmptyValues)
{
    const auto &home = SetUpHistoryHome();
    fs::create_directory(home.root + "/own");
    // The row fills A-x with 3 and leaves A-y and B-z empty.
    WriteText(home.root + "/own/q_1.csv", kHeader + "T1,A,s1,3,,\n");
    Csv run({"own", "a", "q"});
    ASSERT_EQ(run.Load(), 0u);
    auto list = run.cache->GetQueryHistory("q")->CopyList("s1");
    ASSERT_EQ(list.size(), 1u);
    // The empty A-y belongs to the record's own type, so it is kept as y = ""; the empty B-z of
    // the other type is dropped.
    EXPECT_EQ(list[0]->mMetricsInfo.metrics, (Metrics{{"x", "3"}, {"y", ""}}));
}

TEST(CsvPersistHandler, LinesArriveInSortedBatches)
{
    const auto &home = SetUpHistoryHome();
    fs::create_directory(home.root + "/batch");
    std::string text = "datetime,metricsType,metricsIdent,a-v,b-v\n";
    // These are 2500 lines alternating between types a and b under one ident, s.
    for (int i = 0; i < 2500; ++i) {
        text += i % 2 == 0 ? "T,a,s,1,\n" : "T,b,s,,1\n";
    }
    WriteText(home.root + "/batch/q_1.csv", text);
    Csv run({"batch", "a", "q"});
    ASSERT_EQ(run.Load(), 0u);
    auto list = run.cache->GetQueryHistory("q")->CopyList("s");
    ASSERT_EQ(list.size(), 2500u);
    std::vector<std::pair<std::string, int>> runs;
    for (const auto &record : list) {
        const auto &type = record->mMetricsInfo.metricsType;
        if (runs.empty() || runs.back().first != type) {
            runs.emplace_back(type, 0);
        }
        ++runs.back().second;
    }
    // The runs show batches of 1000 lines, each sorted with b before a. Each of the first two
    // batches of 1000 lines gives b 500 then a 500, and the last 500 lines give b 250 then a 250.
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, int>>{
                        {"b", 500}, {"a", 500}, {"b", 500}, {"a", 500}, {"b", 250}, {"a", 250}}));
}

TEST(CsvPersistHandler, LoadFailures)
{
    const auto &home = SetUpHistoryHome();
    struct Case {
        std::string name;
        std::string text;  // of q_1.csv
        std::vector<std::string> lines;
    };
    // Each case writes one q_1.csv that fails the whole load. "two" has too few header columns,
    // "base" has the base columns out of order, "empty" has an empty header line, and "nohyphen"
    // has a metric column with no hyphen.
    const std::vector<Case> cases = {
        {"two",
         "datetime,metricsType\nT,A\n",
         {"File header column number error.", "Csv file header is incorrect, skip read data."}},
        {"base", "datetime,metricsIdent,metricsType\nT,s,A\n", {"Csv file header is incorrect, skip read data."}},
        {"empty", "\nT,A,s\n", {"Csv file header not exist, skip read data."}},
        {"nohyphen",
         "datetime,metricsType,metricsIdent,Ax\nT,A,s,1\n",
         {"File header format error. column is: Ax", "Unexpected nullptr value metrics"}},
        {"link", "", {}},
    };
    for (const auto &c : cases) {
        std::string dir = home.root + "/fail_" + c.name;
        fs::create_directory(dir);
        std::vector<std::string> lines = c.lines;
        if (c.name == "link") {
            // Neither a dangling link nor one to a good file is read.
            WriteText(dir + "/q_1.csv", kHeader);
            WriteText(home.home + "/linked.csv", kHeader + "T,A,s,1,2,\n");
            // q_2 is the newest file and is a link, so opening it fails and fails the load, even
            // though q_1 is good.
            fs::create_symlink(home.home + "/linked.csv", dir + "/q_2.csv");
            lines = {"Failed to open csv file " + dir + "/q_2.csv"};
        } else {
            WriteText(dir + "/q_1.csv", c.text);
        }
        // Every case ends with this generic failure line, after its own lines.
        lines.push_back("Load history failed when read csv file");
        ryx::test::LogCapture log;
        Csv run({"fail_" + c.name, "a", "q"});
        EXPECT_EQ(run.Load(), 1u) << c.name;
        EXPECT_EQ(run.loaded["existHistory"], "false") << c.name;
        EXPECT_TRUE(InOrder(log, lines)) << c.name;
    }
}

// A line of the wrong width (an append cut short, an empty line) costs only
// itself; a file over the write limit is refused by its size, unread.
TEST(CsvPersistHandler, DamagedLinesAndFilesAreSkipped)
{
    const auto &home = SetUpHistoryHome();
    std::string dir = home.root + "/skip";
    fs::create_directory(dir);
    // In q_1 the T2 row has four fields instead of six and the next line is empty, which makes two
    // skips.
    WriteText(dir + "/q_1.csv", kHeader + "T1,A,s1,1,2,\nT2,A,s2,1\n\nT3,A,s3,1,2,\n");
    // In q_2 the last row is both unterminated and short, which makes the third skip.
    WriteText(dir + "/q_2.csv", kHeader + "T4,A,s4,1,2,\nT5,A,s5,1");
    ryx::test::LogCapture log;
    Csv lines({"skip", "a", "q"});
    ASSERT_EQ(lines.Load(), 0u);
    EXPECT_EQ(lines.loaded["existHistory"], "true");
    std::set<std::string> idents;
    for (const auto &record : lines.Loaded()) {
        idents.insert(record->mMetricsInfo.metricsIdent);
    }
    EXPECT_EQ(idents, (std::set<std::string>{"s1", "s3", "s4"}));
    EXPECT_EQ(CountLines(log, "Row data item doesn't match header's column size, skip the line of " + dir), 3u);

    // The big file's first lines are real data (one of them too short), so
    // no reader ever reaches its hole.
    std::string big = dir + "/q_3.csv";
    // The T6 row is short and the 65536-character line is a single field, so even if read they
    // would load nothing. Growing to FULL + 1 then puts the file one byte over.
    WriteText(big, kHeader + "T6,A,s6,1\n" + std::string(65536, 'p') + "\n");
    Grow(big, FULL + 1);
    Csv sized({"skip", "b", "q"});
    ASSERT_EQ(sized.Load(), 0u);
    EXPECT_EQ(sized.loaded["existHistory"], "true");
    // The new handler reads the two newest files, q_2 and q_3. q_3 is refused by its size, so only
    // s4 from q_2 loads, and the load still succeeds.
    ASSERT_EQ(sized.Loaded().size(), 1u);
    EXPECT_EQ(sized.Loaded()[0]->mMetricsInfo.metricsIdent, "s4");
    EXPECT_TRUE(log.HasLineEndingWith("Csv file " + big + " is larger than 134217728 bytes, skip read data."));
}

// A newest file whose header is damaged may still hold rows that load with
// an older file's header: a save keeps every file and starts the next one.
TEST(CsvPersistHandler, DamagedNewestHeaderKeepsEveryFile)
{
    const auto &home = SetUpHistoryHome();
    // An empty first line fails the load at that file; a later file's first
    // line is skipped unread.
    const std::vector<std::tuple<std::string, std::string, size_t>> cases = {
        {"empty", "\nT2,A,s2,5,6,\n", 0},
        {"none", "", 0},
        {"row", "T2,A,s2,5,6,\n", 1},
        {"base", "datetime,metricsIdent,metricsType,A-x,A-y,B-z\nT2,A,s2,5,6,\n", 2},
        {"hyphen", "datetime,metricsType,metricsIdent,Ax,A-y,B-z\nT2,A,s2,5,6,\n", 2},
    };
    for (const auto &[name, second, loads] : cases) {
        std::string field = "dmg_" + name;
        std::string dir = home.root + "/" + field;
        fs::create_directory(dir);
        std::string first = kHeader + "T1,A,s1,3,4,\n";
        WriteText(dir + "/q_1.csv", first);
        WriteText(dir + "/q_2.csv", second);
        ryx::test::LogCapture log;
        Csv run({field, "a", "q"});
        EXPECT_EQ(run.Load(), loads == 0 ? 1u : 0u) << name;
        if (loads != 0) {
            EXPECT_EQ(run.Loaded().size(), loads) << name;
        }
        run.Report(TwoRecords("q", field));
        // Whatever the load did, q_2's header differs from kHeader. The save therefore leaves q_1
        // and q_2 as written and starts q_3 with a fresh header.
        ASSERT_EQ(run.Save(), 0u) << name;
        EXPECT_EQ(ReadText(dir + "/q_1.csv"), first) << name;
        EXPECT_EQ(ReadText(dir + "/q_2.csv"), second) << name;
        EXPECT_EQ(ReadText(dir + "/q_3.csv"), kHeader + "T1,A,s1,3,4,\nT2,B,s2,,,5\n") << name;
        EXPECT_TRUE(
            log.HasLineEndingWith("Header of history file " + dir + "/q_2.csv is damaged, new rows go to a new file"))
            << name;
    }
}

// A link under a history file's name is removed as a name and never read,
// appended to or truncated through.
TEST(CsvPersistHandler, LinksAreNeverFollowed)
{
    const auto &home = SetUpHistoryHome();
    std::string outside = home.home + "/outside.csv";
    std::string text = kHeader + "T0,A,s0,1,2,\n";
    WriteText(outside, text);

    std::string dir = home.root + "/links";
    fs::create_directory(dir);
    // q_1.csv is a link to a valid history file outside the field directory.
    fs::create_symlink(outside, dir + "/q_1.csv");
    ryx::test::LogCapture log;
    ASSERT_EQ(SaveRun({"links", "a", "q"}, TwoRecords("q", "links")), 0u);
    EXPECT_EQ(ReadText(outside), text);
    // The link stays in place and the rows go to q_2; the warning appears exactly once across the
    // load and the save.
    EXPECT_TRUE(fs::is_symlink(dir + "/q_1.csv"));
    EXPECT_EQ(ReadText(dir + "/q_2.csv"), kHeader + "T1,A,s1,3,4,\nT2,B,s2,,,5\n");
    EXPECT_EQ(CountLines(log, "History file " + dir + "/q_1.csv is not a readable regular file"), 1u);

    CsvPersistHandler handler;
    ASSERT_EQ(handler.Initialize(), 0u);
    ASSERT_EQ(handler.ClearPersistHistoryRecords({"links", "a", "q"}), 0u);
    EXPECT_EQ(ReadText(outside), text);
    // symlink_status looks at the link itself, so this shows that clearing removed the link's
    // name, while the check above shows its target untouched.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/q_1.csv")));
    EXPECT_FALSE(fs::exists(dir + "/q_2.csv"));
}

TEST(CsvPersistHandler, FailedWriteLeavesNoRows)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        const auto &home = SetUpHistoryHome();
        std::string dir = home.root + "/wfail";
        std::string why;
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of ending the
        // process. Both settings are process-wide, which is why this runs in a fresh process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        rlim_t former = limit.rlim_cur;
        limit.rlim_cur = 10;  // the header gets cut
        // kHeader alone is 46 bytes, so the very first write stops at 10.
        setrlimit(RLIMIT_FSIZE, &limit);
        ryx::test::LogCapture log;
        Csv run({"wfail", "a", "q"});
        ryx::test::Want(why, "load", run.Load(), 0u);
        run.Report(TwoRecords("q", "wfail"));
        ryx::test::Want(why, "save", run.Save(), 1u);
        ryx::test::Want(why, "line", log.HasLineEndingWith("Failed to write csv file " + dir + "/q_1.csv"), true);
        ryx::test::Want(why, "success", CountLines(log, "Success to save history record"), size_t{0});
        // After the failure the table cache is emptied and the partial file is removed, so no
        // half-written row is left anywhere.
        ryx::test::Want(why, "rows", run.cache->mTableCache->RecordCount(), size_t{0});
        ryx::test::Want(why, "file", fs::exists(dir + "/q_1.csv"), false);

        limit.rlim_cur = former;
        setrlimit(RLIMIT_FSIZE, &limit);
        // With the limit restored, the same handler saves again and writes both rows, so the
        // reported metrics outlive the failed save.
        ryx::test::Want(why, "again", run.Save(), 0u);
        ryx::test::Want(why, "q_1", ReadText(dir + "/q_1.csv"), kHeader + "T1,A,s1,3,4,\nT2,B,s2,,,5\n");
        return why;
    });
}

TEST(CsvPersistHandler, FailedAppendIsCutBack)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        const auto &home = SetUpHistoryHome();
        std::string why;
        ryx::test::Want(why, "first save", SaveRun({"f", "a", "q"}, TwoRecords()), 0u);
        std::string file = home.root + "/f/q_1.csv";
        auto before = fs::file_size(file);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        // Five bytes of room are less than the 25 bytes of the two rows, so the append fails
        // partway and the file must be cut back to its earlier length.
        limit.rlim_cur = before + 5;
        setrlimit(RLIMIT_FSIZE, &limit);
        ryx::test::Want(why, "append", SaveRun({"f", "a", "q"}, TwoRecords()), 1u);
        ryx::test::Want(why, "length", fs::file_size(file), before);
        return why;
    });
}

TEST(CsvPersistHandler, UnderscoresInRootFieldAndQueryIdent)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // The root directory name hist_root, field f_x and queryIdent q_1 all contain "_".
        const auto &home = SetUpHistoryHome("", "hist_root");
        std::string why;
        TuningCommonInfo info{"f_x", "a", "q_1"};
        ryx::test::Want(why, "save", SaveRun(info, TwoRecords("q_1", "f_x")), 0u);
        Csv back(info);
        ryx::test::Want(why, "load", back.Load(), 0u);
        ryx::test::Want(why, "loaded", back.Loaded().size(), 2u);
        // queryIdent q_1 with file number 1 gives q_1_1.csv, whose name must be told apart from
        // identification q with some number.
        std::string first = home.root + "/f_x/q_1_1.csv";
        truncate(first.c_str(), FULL);
        // Filling q_1_1.csv to FULL makes the next save pick number 2, found under the full name
        // q_1_2.csv.
        ryx::test::Want(why, "next save", SaveRun(info, TwoRecords("q_1", "f_x")), 0u);
        ryx::test::Want(why, "q_1_2", ReadText(home.root + "/f_x/q_1_2.csv"), kHeader + "T1,A,s1,3,4,\nT2,B,s2,,,5\n");
        return why;
    });
}

TEST(CsvPersistHandler, PrefixIdentificationsStayApart)
{
    const auto &home = SetUpHistoryHome();
    ASSERT_EQ(SaveRun({"pre", "a", "q10"}, {MakeMetrics("A", "ten", "T", {{"x", "1"}}, "q10", "pre")}), 0u);
    std::string tenFile = home.root + "/pre/q10_1.csv";
    std::string tenBefore = ReadText(tenFile);
    // q1 brings a new column, y. The rewrite that a new column causes must touch only q1's files
    // and leave q10_1.csv byte for byte the same.
    ASSERT_EQ(SaveRun({"pre", "a", "q1"}, {MakeMetrics("A", "one", "T", {{"y", "1"}}, "q1", "pre")}), 0u);
    EXPECT_EQ(ReadText(tenFile), tenBefore);

    Csv one({"pre", "a", "q1"});
    ASSERT_EQ(one.Load(), 0u);
    ASSERT_EQ(one.Loaded().size(), 1u);
    EXPECT_EQ(one.Loaded()[0]->mMetricsInfo.metricsIdent, "one");
    Csv ten({"pre", "a", "q10"});
    ASSERT_EQ(ten.Load(), 0u);
    ASSERT_EQ(ten.Loaded().size(), 1u);
    EXPECT_EQ(ten.Loaded()[0]->mMetricsInfo.metricsIdent, "ten");
}

TEST(CsvPersistHandler, HandlersShareFiles)
{
    const auto &home = SetUpHistoryHome();
    std::string dir = home.root + "/share";
    fs::create_directory(dir);
    WriteText(dir + "/q_1.csv", kHeader + "T0,A,s0,1,2,\n");
    Csv a1({"share", "a1", "q"});
    Csv a2({"share", "a2", "q"});
    ASSERT_EQ(a1.Load(), 0u);
    ASSERT_EQ(a2.Load(), 0u);
    // Both handlers loaded while q_1 was small; growing it to FULL - 4 leaves too little room for
    // a 13-byte row.
    Grow(dir + "/q_1.csv", FULL - 4);
    a2.Report({MakeMetrics("A", "s2", "T2", {{"x", "2"}, {"y", "2"}}, "q", "share", "a2")});
    ASSERT_EQ(a2.Save(), 0u);
    a1.Report({MakeMetrics("A", "s1", "T1", {{"x", "1"}, {"y", "1"}}, "q", "share", "a1")});
    // a1 saves after a2 has started q_2 and appends there, not to q_1 and not to a new q_3, so
    // each save looks at the files as they are at that moment.
    ASSERT_EQ(a1.Save(), 0u);
    EXPECT_EQ(ReadText(dir + "/q_2.csv"), kHeader + "T2,A,s2,2,2,\nT1,A,s1,1,1,\n");
}

TEST(CsvPersistHandler, ConcurrentSavesKeepEveryRow)
{
    const auto &home = SetUpHistoryHome();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::string appId = "app" + std::to_string(t);
            std::vector<Ref<TuningMetrics>> rows;
            for (int i = 0; i < 100; ++i) {
                rows.push_back(MakeMetrics("A", appId + "-" + std::to_string(i), "T", {{"x", std::to_string(i)}}, "q",
                                           "conc", appId));
            }
            // Eight threads each save 100 rows for different appIds under the same field and
            // query.
            EXPECT_EQ(SaveRun({"conc", appId, "q"}, rows), 0u);
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    std::istringstream text(ReadText(home.root + "/conc/q_1.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(text, line));
    EXPECT_EQ(line, "datetime,metricsType,metricsIdent,A-x");
    std::set<std::string> idents;
    size_t lines = 0;
    while (std::getline(text, line)) {
        ++lines;
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
        // Each row starts with "T,A," (4 characters), so the ident runs from index 4 to the next
        // comma: "T,A,app3-7,7" gives app3-7.
        idents.insert(line.substr(4, line.find(',', 4) - 4));
    }
    EXPECT_EQ(lines, 800u);
    // 800 lines with 800 distinct idents, each with exactly three commas, mean that no row was
    // lost, duplicated or split by the concurrent saves.
    EXPECT_EQ(idents.size(), 800u);
}

}  // namespace
}  // namespace ryx::tuning::test
