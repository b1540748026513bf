// Data-path cipher throughput per message size: AES-128-GCM and AES-256-GCM,
// with and without HMAC-SHA256, next to `openssl speed -evp aes-128-gcm`.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "comm/fabrpc_lib/security_layer/aes_gcm.h"
#include "comm/fabrpc_lib/security_layer/hmac_sha256.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "support/gbench_rounds.h"

namespace {

using ryx::rpc::AesGcm256;
using ryx::rpc::HmacSha256;
using ryx::rpc::SecurityConfig;

// Returns a cipher with tag use enabled, which both benchmarks use.
AesGcm256 TagCipher()
{
    AesGcm256 cipher;
    cipher.EnableUseTag();
    return cipher;
}

// The suite is fixed per thread when its context is made: run each suite on
// a thread of its own.
template <typename F>
void OnFreshThread(F fn)
{
    // join blocks until fn returns, so the whole measured loop runs on the new thread while the
    // caller waits.
    std::thread(fn).join();
}

void Encrypt(benchmark::State &state)
{
    const int suite = static_cast<int>(state.range(1));
    const bool hmac = state.range(2) != 0;
    const size_t n = static_cast<size_t>(state.range(0));
    OnFreshThread([&]() {
        // The suite and the HMAC switch are written on the fresh thread before its cipher is used,
        // so that thread's context takes these values.
        SecurityConfig::GetInstance().mCipherSuite = suite;
        SecurityConfig::GetInstance().mHmacEnabled = hmac;
        AesGcm256 cipher = TagCipher();
        // The key is 32 bytes of 7 for both suites. The output block has room for the cipher's
        // header in front of the n payload bytes.
        std::vector<unsigned char> key(32, 7), plain(n, 1), block(n + cipher.mHeaderLen), sig(32);
        for (auto _ : state) {
            uint64_t len = 0;
            uint64_t sigLen = 0;
            // Each iteration times an HMAC over the plaintext followed by the encryption.
            HmacSha256::Hmac(static_cast<const void *>(key.data()), plain.data(), n, sig.data(), sigLen);
            cipher.Encrypt(key.data(), plain.data(), n, block.data(), len);
            benchmark::DoNotOptimize(block.data());
        }
    });
    // Throughput counts only the message bytes, not the header.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Decrypt(benchmark::State &state)
{
    const int suite = static_cast<int>(state.range(1));
    const bool hmac = state.range(2) != 0;
    const size_t n = static_cast<size_t>(state.range(0));
    OnFreshThread([&]() {
        SecurityConfig::GetInstance().mCipherSuite = suite;
        SecurityConfig::GetInstance().mHmacEnabled = hmac;
        AesGcm256 cipher = TagCipher();
        std::vector<unsigned char> key(32, 7), plain(n, 1), block(n + cipher.mHeaderLen), sig(32), mine(32);
        uint64_t len = 0;
        // A single encryption before the loop gives every iteration the same block to decrypt; len
        // includes the header.
        cipher.Encrypt(key.data(), plain.data(), n, block.data(), len);
        for (auto _ : state) {
            uint64_t outLen = 0;
            uint64_t sigLen = 0;
            cipher.Decrypt(key.data(), block.data(), len, plain.data(), outLen);
            HmacSha256::Hmac(static_cast<const void *>(key.data()), plain.data(), n, mine.data(), sigLen);
            // The comparison result is kept only so the check is not optimised away.
            benchmark::DoNotOptimize(HmacSha256::HmacCheck(mine.data(), sig.data(), 32));
        }
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The four sizes times two suites times two HMAC settings give 16 argument sets for each
// benchmark, in the order bytes, suite, hmac.
void Sizes(benchmark::internal::Benchmark *b)
{
    for (int64_t size : {64, 4096, 65536, 1 << 20}) {
        for (int64_t suite : {1, 2}) {
            for (int64_t hmac : {0, 1}) {
                b->Args({size, suite, hmac});
            }
        }
    }
    b->ArgNames({"bytes", "suite", "hmac"});
}

BENCHMARK(Encrypt)->Apply(Sizes);
BENCHMARK(Decrypt)->Apply(Sizes);

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "fabrpc_cipher_bench [Google Benchmark options]",
        "The data-path ciphers alone: AES-128-GCM and AES-256-GCM with and without\nHMAC-SHA256, per message size.");
    ryx::bench::InitGbench(argc, argv, usage);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
