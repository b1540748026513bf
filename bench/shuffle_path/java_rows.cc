// The Java rows: the map write (hash mode) and the same-node reduce read
// from JVMs through the shuffle bridge, against the engine's file shuffle
// writer and reader written in Java on the same records, so the table shows
// what an application on a JVM sees. The driver (java/ShufflePathJava.java)
// is compiled here with the JDK's javac; its tasks run as JVMs in the
// worker's namespace with the node's environment.
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <map>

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
    std::map<uint32_t, uint64_t> generated;  // procs -> the C++ generator's checksum of their records
    const uint64_t total = options.mib << 20;
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("java: round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        bool oursFirst = round % 2 == 0;
        for (size_t k = 0; k < options.procs.size(); ++k) {
            uint32_t procs = options.procs[k];
            RoleArgs args;
            args.shuffle = ++run.shuffle;
            args.scratch = options.dir + "/bench/scratch";
            args.files = options.dir + "/bench/files/" + std::to_string(args.shuffle);
            args.records = total / RECORD / procs;
            args.partitions = options.partitions;
            args.slot = options.slotKib << 10;
            std::error_code ec;
            std::filesystem::create_directories(args.files, ec);
            const std::vector<std::string> jvm = JvmCommand(classes, args.records * RECORD);
            const double mb = static_cast<double>(args.records * RECORD * procs) / MB;
            std::vector<RoleResult> mapOurs;
            std::vector<RoleResult> mapFile;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == oursFirst) {
                    mapOurs = RunRow(run, worker, "java-map-ours", args, procs, jvm);
                } else {
                    mapFile = RunRow(run, worker, "java-map-file", args, procs, jvm);
                }
            }
            DropPages(args.files);
            if (!mapOurs.empty() && RunRow(run, worker, "stage-done", args, 1).empty()) {
                mapOurs.clear();
            }
            std::vector<RoleResult> readOurs;
            std::vector<RoleResult> readFile;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == oursFirst) {
                    readOurs = mapOurs.empty() ? readOurs : RunRow(run, worker, "java-read-ours", args, procs, jvm);
                } else {
                    readFile = mapFile.empty() ? readFile : RunRow(run, worker, "java-read-file", args, procs, jvm);
                }
            }
            auto rate = [&](const std::vector<RoleResult> &r) { return r.empty() ? 0.0 : mb / Seconds(r); };
            Add(rows[base + 2 * k].row, rate(mapOurs), rate(mapFile));
            Add(rows[base + 2 * k + 1].row, rate(readOurs), rate(readFile));
            // The Java generator makes the C++ one's bytes, and every record comes back once.
            const std::vector<RoleResult> &written = mapFile.empty() ? mapOurs : mapFile;
            if (!written.empty() && generated.count(procs) == 0) {
                uint64_t sum = 0;
                for (uint32_t i = 0; i < procs; ++i) {
                    sum += RecordsSum(i, args.records);
                }
                generated[procs] = sum;
                if (Sum(written, &RoleResult::sum) != sum) {
                    std::printf("    LOST: the Java records of %u process(es) are not the C++ generator's\n", procs);
                    ++run.lost;
                }
            }
            const uint64_t count = args.records * procs;
            run.lost += CheckRead("java ours", readOurs, Sum(written, &RoleResult::sum), count) ? 0 : 1;
            run.lost += CheckRead("java file", readFile, Sum(written, &RoleResult::sum), count) ? 0 : 1;
            RunRow(run, worker, "clean", args, 1);
            std::filesystem::remove_all(args.files, ec);
        }
    }
}

}  // namespace ryx::bench::shuffle
