// One verification of a timestamped detached signature over 64 KiB of
// content (CmsvryDecodeSignature, then the content check, which runs
// CmsvryVerifyCms), against the bare EVP work it cannot avoid: the
// signer's and the timestamp signer's signatures over their signed
// attributes, and the content digest. RSA-2048 and P-256 signers.
// Run by hand: bin/cmsvry_verify_bench [--rounds=N] [--material=DIR]
// (without a directory the material is made in a temporary one).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmsvry.h"
#include "cmsvry_companion.h"
#include "support/gbench_rounds.h"
#include "support/run_process.h"

namespace {

// Holds the material directory, either from --material or from the temporary directory made in
// main; Bytes resolves every file name against it.
std::string gDir;

// Reads the whole file. If the file cannot be opened, the stream is already at end and the result
// is an empty vector.
std::vector<uint8_t> Bytes(const std::string &name)
{
    std::ifstream in(gDir + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The signed attributes as signed (a SET), the signature and the key.
struct SignerWork {
    std::vector<uint8_t> attrs;
    std::vector<uint8_t> signature;
    EVP_PKEY *key = nullptr;
};

// Gathers what the baseline verifies for the first signer: its signed attributes, its signature
// and the public key of the certificate with the matching serial.
SignerWork Work(const CmsvryPkcs7Content *sd)
{
    SignerWork work;
    const CmsvrySignerInfo &signer = sd->signerInfos.items[0];
    work.attrs.assign(signer.signedAttrs.data, signer.signedAttrs.data + signer.signedAttrs.len);
    // The signature covers the attributes under the universal SET tag, so the stored tag byte is
    // replaced with 0x31 before verifying.
    work.attrs[0] = 0x31;
    work.signature.assign(signer.signature.data, signer.signature.data + signer.signature.len);
    // Every certificate is compared. If none matches, key stays null and Verify returns false.
    for (uint32_t i = 0; i < sd->certList.count; ++i) {
        auto *cert = static_cast<const CmsvryX509Cert *>(sd->certList.items[i]);
        if (CmsvryCompareAsnOcts(&cert->serial, &signer.serial) == 0) {
            const unsigned char *cursor = cert->encoded;
            // d2i_X509 advances cursor past the certificate. X509_get_pubkey returns a key with
            // its own reference, so the certificate can be freed here and the caller frees the key
            // with EVP_PKEY_free.
            X509 *x509 = d2i_X509(nullptr, &cursor, cert->encodedLen);
            work.key = X509_get_pubkey(x509);
            X509_free(x509);
        }
    }
    return work;
}

// A SHA-256 digest-verify of the signature over the attributes. EVP chooses RSA or ECDSA from the
// key type, so the same code serves both signers. Creating and freeing the context is part of the
// measured baseline.
bool Verify(const SignerWork &work)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, work.key) == 1 &&
        EVP_DigestVerify(md, work.signature.data(), work.signature.size(), work.attrs.data(), work.attrs.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// The verify object and its trusted root are set up once, outside the loop. Each iteration then
// times a full decode plus the content check, and frees the decoded structure.
void Ours(benchmark::State &state, const std::string &file)
{
    auto der = Bytes(file);
    auto content = Bytes("content64k.bin");
    auto root = Bytes("ca.pem");
    CmsvryVerifyObject *object = nullptr;
    CmsvryCreateVerifyObject(&object);
    CmsvrySetTrustedCerts(object, root.data(), static_cast<uint32_t>(root.size()));
    for (auto _ : state) {
        CmsvryPkcs7Content *sd = nullptr;
        uint32_t valid = 0;
        // The check fails on a decode error, on a content-check error, or when the content check
        // does not report valid == 1.
        if (CmsvryDecodeSignature(&object->buffers, der.data(), static_cast<uint32_t>(der.size()), &sd) != 0 ||
            CmsvryVerifyCmsContent(object, sd, content.data(), static_cast<uint32_t>(content.size()), &valid) != 0 ||
            valid != 1) {
            state.SkipWithError("verification failed");
        }
        CmsvryPkcs7FreeSigned(sd);
    }
    state.SetItemsProcessed(state.iterations());
    CmsvryDestroyVerifyObject(object);
}

// All decoding happens before the loop, including the timestamp token held in the signer's
// attributes. The loop times only the content digest and the two signature verifications.
void Baseline(benchmark::State &state, const std::string &file)
{
    auto der = Bytes(file);
    auto content = Bytes("content64k.bin");
    CmsvryPkcs7Content *sd = nullptr;
    CmsvryPkcs7Content *token = nullptr;
    uint32_t used = 0;
    CmsvryPkcs7DecodeSigned(der.data(), static_cast<uint32_t>(der.size()), &sd, &used);
    const CmsvryAsnOcts &tokenDer = sd->signerInfos.items[0].timestampToken;
    CmsvryPkcs7DecodeSigned(tokenDer.data, tokenDer.len, &token, &used);
    SignerWork signer = Work(sd);
    SignerWork tsa = Work(token);
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        EVP_Digest(content.data(), content.size(), digest, &digestLen, EVP_sha256(), nullptr);
        // The digest is not compared with anything; DoNotOptimize only keeps it from being
        // optimised away.
        benchmark::DoNotOptimize(digest);
        if (!Verify(signer) || !Verify(tsa)) {
            state.SkipWithError("verification failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
    EVP_PKEY_free(signer.key);
    EVP_PKEY_free(tsa.key);
    CmsvryPkcs7FreeSigned(token);
    CmsvryPkcs7FreeSigned(sd);
}

// Registers four benchmarks, Verify/{RSA2048,P256}/{ours,baseline}; the reporter in main pairs
// them by these names.
void Register()
{
    for (const auto &[name, file] : {std::pair<std::string, std::string>{"RSA2048", "bench_rsa.der"},
                                     std::pair<std::string, std::string>{"P256", "bench_ec.der"}}) {
        benchmark::RegisterBenchmark(("Verify/" + name + "/ours").c_str(), Ours, file);
        benchmark::RegisterBenchmark(("Verify/" + name + "/baseline").c_str(), Baseline, file);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("cmsvry_verify_bench [--rounds=N] [--material=DIR] [Google Benchmark options]",
                                  "Verifications of a timestamped detached signature over 64 KiB against the bare\nEVP "
                                  "work of the same signature. Without --material the material is made first.");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    std::string made;
    int out = 1;
    // Removes --material=DIR from the arguments and packs the rest to the front, so Google
    // Benchmark never sees it; 11 is the length of "--material=".
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--material=", 0) == 0) {
            gDir = arg.substr(11);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    ryx::bench::InitGbench(argc, argv, usage);
    if (gDir.empty()) {
        // mkdtemp replaces the XXXXXX in the buffer in place. The material goes into a "material"
        // subdirectory, and main removes the whole temporary directory at the end.
        char tmpl[] = "/tmp/cmsvry_verify_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return 1;
        }
        made = tmpl;
        gDir = made + "/material";
        auto run =
            ryx::test::RunProcess({"/bin/bash", CMSVRY_MATERIAL_SCRIPT, gDir, CMSVRY_FIXTURE}, {"PATH=/usr/bin:/bin"});
        if (run.status != 0) {
            std::fprintf(stderr, "cannot make the material\n");
            return 1;
        }
    }
    Register();
    // The mapping pairs each ".../ours" name with the ".../baseline" of the same prefix; for
    // example, Verify/P256/ours pairs with Verify/P256/baseline. Names without "/ours" map to an
    // empty string.
    ryx::bench::RoundRatios reporter(
        [](const std::string &name) {
            size_t at = name.find("/ours");
            return at == std::string::npos ? std::string() : name.substr(0, at) + "/baseline";
        },
        false);
    ryx::bench::RunRounds(reporter, rounds);
    if (!made.empty()) {
        std::filesystem::remove_all(made);
    }
    return 0;
}
