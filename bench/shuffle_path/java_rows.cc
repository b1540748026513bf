// The Java rows: the map write (hash mode) and the same-node reduce read
// from JVMs through the shuffle bridge, against the engine's file shuffle
// writer and reader written in Java on the same records, so the table shows
// what an application on a JVM sees. The driver (java/ShufflePathJava.java)
// is compiled here with the JDK's javac; its tasks run as JVMs in the
// worker's namespace with the node's environment.
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "shuffle_path/path_run.h"
#include "shuffle_path/records.h"
#include "support/run_process.h"
#include "tests/support/jvm_sanitizer_env.h"

extern char **environ;

namespace ryx::bench::shuffle {

namespace {

// zstd-jni over the system's libzstd (Debian's libzstd-jni-java).
constexpr const char *ZSTD_JNI_JAR = "/usr/share/java/zstd-jni.jar";

// The driver's classes compiled into dir; "" or why not.
std::string CompileDriver(const std::string &dir)
{
    if (!std::filesystem::exists(ZSTD_JNI_JAR)) {
        return std::string("no ") + ZSTD_JNI_JAR + " (scripts/setup.sh installs libzstd-jni-java)";
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    // javac always warns about sun.misc.Unsafe, which the tasks write the blobs with: its words show on failure only.
    auto run = test::RunProcess({"/bin/sh", "-c", "exec javac \"$@\" 2>&1", "javac", "-cp", ZSTD_JNI_JAR, "-d", dir,
                                 RYX_SOURCE_DIR "/bench/shuffle_path/java/ShufflePathJava.java",
                                 RYX_SOURCE_DIR "/tools/cluster/java/com/tarvek/ryx/quarn/shuffle/NativeShuffle.java"},
                                env);
    return run.status == 0 ? "" : "javac (status " + std::to_string(run.status) + "): " + run.out;
}

// A JVM running the driver with room for one process's records. The JVM
// keeps UCX off its fault signals (docs/operations.md); a sanitizer build's
// runtime comes first.
std::vector<std::string> JvmCommand(const std::string &classes, uint64_t recordBytes)
{
    std::vector<std::string> command{"env", "UCX_ERROR_SIGNALS="};
    for (const auto &entry : test::JvmSanitizerEnv()) {
        command.push_back(entry);
    }
    const uint64_t heapMib = (recordBytes + recordBytes / 4) / (1 << 20) + 512;
    command.insert(command.end(), {"java", "-XX:+UseSerialGC", "-Xmx" + std::to_string(heapMib) + "m",
                                   "-XX:ErrorFile=" + classes + "/../hs_err_%p.log", "-cp",
                                   classes + ":" + ZSTD_JNI_JAR, "ShufflePathJava"});
    return command;
}

}  // namespace

void JavaRows(PathRun &run)
{
    const Options &options = run.options;
    const Worker &worker = run.workers.front();
    const std::string classes = options.dir + "/bench/java-classes";
    std::string why = CompileDriver(classes);
    if (!why.empty()) {
        std::printf("    the Java driver did not compile: %s\n", why.c_str());
        ++run.failedRows;
        return;
    }
    std::vector<PathRow> &rows = run.rows;
    const size_t base = rows.size();
    const std::string transports = "ours: JNI bridge, RPC " + worker.transports +
                                   ", data in the pool; file: local disk, zstd-jni (libzstd " + ZSTD_versionString() +
                                   ")";
    for (uint32_t procs : options.procs) {
        std::string n = std::to_string(procs);
        rows.push_back({{"map write, java, " + n + " procs", "MB/s", {}, {}, {}, ">= 1.0"}, transports});
        rows.push_back({{"reduce read, java, " + n + " procs", "MB/s", {}, {}, {}, ">= 2.0"}, transports});
    }
    std::set<uint32_t> compared;  // the process counts whose records were compared with the C++ generator's
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("java: round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        for (size_t k = 0; k < options.procs.size(); ++k) {
            uint32_t procs = options.procs[k];
            RoleArgs args = NextShuffle(run, procs);
            StageResults stages = RunStages(run, worker, args, procs, round % 2 == 0, "java-",
                                            JvmCommand(classes, args.records * RECORD));
            auto rate = [&](const std::vector<RoleResult> &r) { return RecordRate(args, procs, r); };
            Add(rows[base + 2 * k].row, rate(stages.mapOurs), rate(stages.mapFile));
            Add(rows[base + 2 * k + 1].row, rate(stages.readOurs), rate(stages.readFile));
            // Every record comes back once, and the Java generator makes the C++ one's bytes.
            const uint64_t written = CheckStages(run, stages, args, procs, "java ");
            if ((!stages.mapFile.empty() || !stages.mapOurs.empty()) && compared.insert(procs).second) {
                uint64_t sum = 0;
                for (uint32_t i = 0; i < procs; ++i) {
                    sum += RecordsSum(i, args.records);
                }
                if (written != sum) {
                    std::printf("    LOST: the Java records of %u process(es) are not the C++ generator's\n", procs);
                    ++run.lost;
                }
            }
            EndShuffle(run, worker, args);
        }
    }
}

}  // namespace ryx::bench::shuffle
