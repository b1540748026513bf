// Time per call of the shuffle bridge's hot natives, driven by Java loops in
// one embedded JVM against the stand-in libryx_shuffle (answering at once,
// recording nothing), against the same loops over empty natives of the same
// Java signatures. In the sanitizer build run it with
// ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "support/gbench_rounds.h"
#include "tests/support/embedded_jvm.h"
#include "tests/support/fake_shuffle.h"

namespace {

// Each benchmark iteration is one Java loop call making 1000 native calls.
constexpr int kCallsPerIteration = 1000;

// Set in main before any benchmark runs. All JNI calls go through this one env.
JNIEnv *gEnv = nullptr;
jclass gBench = nullptr;

// Returns a local reference to a string of length 'n' characters.
jstring Text(size_t length)
{
    return gEnv->NewStringUTF(std::string(length, 'n').c_str());
}

// One loop method: (ZI...)J with the given extra string arguments.
void RunLoop(benchmark::State &state, const char *method, const char *signature, bool empty, size_t length, int strings)
{
    jmethodID loop = gEnv->GetStaticMethodID(gBench, method, signature);
    // Both strings are made even for one-string loops. Both are deleted after the run.
    jstring first = Text(length);
    jstring second = Text(length);
    for (auto _ : state) {
        // The Java loop takes empty (choosing the native set), the call count and one or two
        // strings, matching the Loop's strings field.
        jlong sum = strings == 2 ? gEnv->CallStaticLongMethod(gBench, loop, empty ? JNI_TRUE : JNI_FALSE,
                                                              kCallsPerIteration, first, second)
                                 : gEnv->CallStaticLongMethod(gBench, loop, empty ? JNI_TRUE : JNI_FALSE,
                                                              kCallsPerIteration, first);
        // The pending exception is cleared before the run stops, since further JNI calls are not
        // allowed while one is pending.
        if (gEnv->ExceptionCheck()) {
            gEnv->ExceptionDescribe();
            gEnv->ExceptionClear();
            state.SkipWithError("the loop threw");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Reported per native call: iterations × 1000.
    state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
    gEnv->DeleteLocalRef(first);
    gEnv->DeleteLocalRef(second);
}

struct Loop {
    const char *name;
    const char *method;
    const char *signature;
    int strings;
};

const Loop kLoops[] = {
    {"LocalBlobGet", "blobGet", "(ZILjava/lang/String;Ljava/lang/String;)J", 2},
    {"BlobObtainRawAddress", "obtain", "(ZILjava/lang/String;)J", 1},
    {"LocalBlobCommit", "commit", "(ZILjava/lang/String;)J", 1},
    {"StreamReadGatherOneBlob", "gather", "(ZILjava/lang/String;)J", 1},
    {"StreamReadGatherFlush", "flush", "(ZILjava/lang/String;)J", 1},
};

void Register()
{
    for (const auto &loop : kLoops) {
        // 5 loops × 2 lengths × 2 variants make 20 benchmarks, named for example
        // "Bridge/LocalBlobGet/16" and "Empty/LocalBlobGet/16".
        for (size_t length : {16, 64}) {
            for (bool empty : {false, true}) {
                std::string name = std::string(empty ? "Empty/" : "Bridge/") + loop.name + "/" + std::to_string(length);
                benchmark::RegisterBenchmark(name.c_str(), [loop, empty, length](benchmark::State &state) {
                    RunLoop(state, loop.method, loop.signature, empty, length, loop.strings);
                });
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("shuffle_jni [--rounds=N] [Google Benchmark options]",
                                  "The shuffle bridge's natives in one embedded JVM over the stand-in "
                                  "library,\nagainst empty natives of the same signatures; N rounds (default 3).");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    ryx::test::FakeShuffle *fake = ryx::test::LoadFakeShuffle(RYX_FAKE_SHUFFLE_LIB);
    gEnv = ryx::test::EmbeddedJvm::Env(RYX_JVM_CLASSES);
    if (fake == nullptr || gEnv == nullptr) {
        std::fprintf(stderr, "cannot load the stand-in or start the JVM\n");
        return 1;
    }
    fake->SetRecording(false);
    gBench = gEnv->FindClass("com/tarvek/ryx/quarn/shuffle/ShuffleJniBench");
    jmethodID load = gBench == nullptr ? nullptr : gEnv->GetStaticMethodID(gBench, "load", "(Ljava/lang/String;)V");
    if (load == nullptr) {
        std::fprintf(stderr, "no bench class\n");
        return 1;
    }
    // Both the bridge and the empty natives load into the same JVM, so the paired loops run side
    // by side.
    for (const char *lib : {RYX_SHUFFLE_JNI_LIB, RYX_EMPTY_SHUFFLE_LIB}) {
        gEnv->CallStaticVoidMethod(gBench, load, gEnv->NewStringUTF(lib));
        if (gEnv->ExceptionCheck()) {
            gEnv->ExceptionDescribe();
            return 1;
        }
    }
    // The holders need the field id a successful start-up caches.
    jclass shuffle = gEnv->FindClass("com/tarvek/ryx/quarn/shuffle/NativeShuffle");
    gEnv->CallStaticIntMethod(shuffle,
                              gEnv->GetStaticMethodID(shuffle, "nativeShuffleInitialize",
                                                      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I"),
                              gEnv->NewStringUTF("/home"), gEnv->NewStringUTF("24.0.0"),
                              gEnv->NewStringUTF("linux-x86_64"), 1);

    Register();
    // Each "Bridge/X" row is paired with "Empty/X" as its baseline; substr(7) drops the
    // 7-character prefix. Empty rows map to "" and get no baseline.
    ryx::bench::RoundRatios reporter(
        [](const std::string &name) {
            return name.rfind("Bridge/", 0) == 0 ? "Empty/" + name.substr(7) : std::string();
        },
        true);
    ryx::bench::RunRounds(reporter, rounds);
    return 0;
}
