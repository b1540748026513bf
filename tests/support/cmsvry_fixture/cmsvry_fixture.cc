// Test material the openssl command cannot make, over OpenSSL's CMS and TS
// interfaces:
//   cmsvry_fixture timestamp IN OUT TSA_CERT TSA_KEY [other|type]
//     adds to every signer of the DER SignedData IN a time-stamp token over
//     its signature value (other: over other bytes; type: a token whose
//     eContentType is not TSTInfo) and writes OUT, and the first token to
//     OUT.token;
//   cmsvry_fixture twosigners CONTENT OUT CERT1 KEY1 CERT2 KEY2 [baddigest]
//     a detached SHA-256 SignedData with two signers; with baddigest the
//     second signer's signed message digest is that of other bytes;
//   cmsvry_fixture nonextupdate CA_CERT CA_KEY OUT
//     a CRL without nextUpdate, in PEM.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints the message and then drains OpenSSL's error queue to stderr. It always returns false, so
// callers can end with "return ok || Fail(...)".
bool Fail(const char *what)
{
    std::fprintf(stderr, "cmsvry_fixture: %s\n", what);
    ERR_print_errors_fp(stderr);
    return false;
}

// Returns null when the file cannot be opened or holds no PEM certificate. The caller owns the
// result.
X509 *ReadCert(const char *path)
{
    BIO *bio = BIO_new_file(path, "r");
    X509 *cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
}

// Same pattern as ReadCert, for a PEM private key read with no passphrase callback. The caller
// frees the result.
EVP_PKEY *ReadKey(const char *path)
{
    BIO *bio = BIO_new_file(path, "r");
    EVP_PKEY *key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

// Returns true only when the file opened and every byte was written. An empty vector writes an
// empty file and still counts as success.
bool WriteDer(const char *path, const std::vector<unsigned char> &der)
{
    FILE *file = std::fopen(path, "wb");
    bool ok = file != nullptr && std::fwrite(der.data(), 1, der.size(), file) == der.size();
    if (file != nullptr) {
        std::fclose(file);
    }
    return ok;
}

// A time-stamp token (DER ContentInfo) over the SHA-256 of bytes.
std::vector<unsigned char> Token(const unsigned char *bytes, size_t len, X509 *tsaCert, EVP_PKEY *tsaKey,
                                 bool patchType)
{
    // This stays empty whenever a step fails, and callers treat an empty token as failure.
    std::vector<unsigned char> out;
    unsigned char digest[32];
    unsigned int digestLen = 0;
    EVP_Digest(bytes, len, digest, &digestLen, EVP_sha256(), nullptr);
    TS_REQ *req = TS_REQ_new();
    TS_MSG_IMPRINT *imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR *algo = X509_ALGOR_new();
    // The imprint names SHA-256 with NULL parameters, matching the 32-byte digest computed above.
    X509_ALGOR_set0(algo, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, algo);
    TS_MSG_IMPRINT_set_msg(imprint, digest, static_cast<int>(digestLen));
    TS_REQ_set_version(req, 1);
    TS_REQ_set_msg_imprint(req, imprint);
    // Asks the responder to put its signing certificate into the token.
    TS_REQ_set_cert_req(req, 1);
    unsigned char *reqDer = nullptr;
    int reqLen = i2d_TS_REQ(req, &reqDer);
    // The request is encoded to DER and read back through a memory BIO, because
    // TS_RESP_create_response takes the request as a BIO.
    BIO *reqBio = BIO_new_mem_buf(reqDer, reqLen);

    TS_RESP_CTX *ctx = TS_RESP_CTX_new();
    ASN1_OBJECT *policy = OBJ_txt2obj("1.2.3.4.1", 1);
    TS_RESP_CTX_set_signer_cert(ctx, tsaCert);
    TS_RESP_CTX_set_signer_key(ctx, tsaKey);
    // The request names no policy, so the responder needs this fixed default to issue a token.
    TS_RESP_CTX_set_def_policy(ctx, policy);
    TS_RESP_CTX_add_md(ctx, EVP_sha256());
    TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
    TS_RESP *resp = TS_RESP_create_response(ctx, reqBio);
    // The token belongs to resp and is freed with it. Only the DER copy in out outlives this
    // function.
    PKCS7 *token = resp != nullptr ? TS_RESP_get_token(resp) : nullptr;
    if (token != nullptr) {
        unsigned char *der = nullptr;
        int derLen = i2d_PKCS7(token, &der);
        if (derLen > 0) {
            out.assign(der, der + derLen);
        }
        OPENSSL_free(der);
    }
    // Patching is done on the encoded bytes after the token is signed. With patchType, the
    // eContentType changes while the rest of the token keeps its original bytes.
    if (patchType && !out.empty()) {
        // id-ct-TSTInfo (..9.16.1.4) to ..9.16.1.5: the first occurrence is
        // the token's eContentType.
        const unsigned char tst[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x04};
        for (size_t i = 0; i + sizeof(tst) <= out.size(); ++i) {
            if (std::memcmp(out.data() + i, tst, sizeof(tst)) == 0) {
                out[i + sizeof(tst) - 1] = 0x05;
                break;
            }
        }
    }
    // Frees every object this function allocated; the token itself goes with resp.
    TS_RESP_free(resp);
    TS_RESP_CTX_free(ctx);
    ASN1_OBJECT_free(policy);
    BIO_free(reqBio);
    OPENSSL_free(reqDer);
    TS_REQ_free(req);
    TS_MSG_IMPRINT_free(imprint);
    X509_ALGOR_free(algo);  // the imprint took a copy
    return out;
}

// Reads the DER SignedData and the TSA certificate and key. For each signer it builds a token and
// attaches it as an unsigned attribute. It then writes the whole structure to OUT and the first
// signer's token to OUT.token.
bool Timestamp(int argc, char **argv)
{
    if (argc < 6) {
        return Fail("timestamp IN OUT TSA_CERT TSA_KEY [other|type]");
    }
    // The mode is empty when the argument is omitted. Any word other than "other" or "type"
    // behaves like no mode.
    std::string mode = argc > 6 ? argv[6] : "";
    BIO *in = BIO_new_file(argv[2], "rb");
    CMS_ContentInfo *cms = in != nullptr ? d2i_CMS_bio(in, nullptr) : nullptr;
    BIO_free(in);
    X509 *tsaCert = ReadCert(argv[4]);
    EVP_PKEY *tsaKey = ReadKey(argv[5]);
    bool ok = cms != nullptr && tsaCert != nullptr && tsaKey != nullptr;
    STACK_OF(CMS_SignerInfo) *signers = ok ? CMS_get0_SignerInfos(cms) : nullptr;
    std::vector<unsigned char> first;
    // Because ok is part of the loop condition, the first signer that fails stops the loop.
    for (int i = 0; ok && i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo *si = sk_CMS_SignerInfo_value(signers, i);
        ASN1_OCTET_STRING *signature = CMS_SignerInfo_get0_signature(si);
        std::string other = "bytes other than the signature";
        std::vector<unsigned char> token =
            mode == "other"
                ? Token(reinterpret_cast<const unsigned char *>(other.data()), other.size(), tsaCert, tsaKey, false)
                : Token(ASN1_STRING_get0_data(signature), static_cast<size_t>(ASN1_STRING_length(signature)), tsaCert,
                        tsaKey, mode == "type");
        // The token's DER is passed as a SEQUENCE, so it is stored as the attribute value in that
        // encoded form.
        ok = !token.empty() && CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                                             token.data(), static_cast<int>(token.size())) == 1;
        // If the SignedData has no signers, first stays empty and OUT.token is written as an empty
        // file.
        if (i == 0) {
            first = token;
        }
    }
    unsigned char *der = nullptr;
    int derLen = ok ? i2d_CMS_ContentInfo(cms, &der) : 0;
    // Short-circuiting means OUT.token is written only after OUT has been written successfully.
    ok = ok && derLen > 0 && WriteDer(argv[3], std::vector<unsigned char>(der, der + derLen)) &&
         WriteDer((std::string(argv[3]) + ".token").c_str(), first);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    X509_free(tsaCert);
    EVP_PKEY_free(tsaKey);
    return ok || Fail("timestamp failed");
}

// CMS_BINARY signs the bytes exactly as given, with no text canonicalization. CMS_DETACHED leaves
// the content out of the result. Returns null on failure.
CMS_ContentInfo *SignDetached(const std::string &content, X509 *cert, EVP_PKEY *key)
{
    BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo *cms = in != nullptr ? CMS_sign(cert, key, nullptr, in, CMS_BINARY | CMS_DETACHED) : nullptr;
    BIO_free(in);
    return cms;
}

// Returns an empty string both for an unreadable file and for an empty one.
std::string ReadAll(const char *path)
{
    std::string all;
    FILE *file = std::fopen(path, "rb");
    char buffer[65536];
    for (size_t got; file != nullptr && (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        all.append(buffer, got);
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    return all;
}

// The second signer signs its own SignedData (over other bytes for
// baddigest) and its signer info moves into the first's.
bool TwoSigners(int argc, char **argv)
{
    if (argc < 8) {
        return Fail("twosigners CONTENT OUT CERT1 KEY1 CERT2 KEY2 [baddigest]");
    }
    // Only the exact eighth argument "baddigest" turns the faulty second signature on.
    bool badDigest = argc > 8 && std::string(argv[8]) == "baddigest";
    std::string content = ReadAll(argv[2]);
    X509 *cert1 = ReadCert(argv[4]);
    EVP_PKEY *key1 = ReadKey(argv[5]);
    X509 *cert2 = ReadCert(argv[6]);
    EVP_PKEY *key2 = ReadKey(argv[7]);
    bool ok = cert1 != nullptr && key1 != nullptr && cert2 != nullptr && key2 != nullptr;
    CMS_ContentInfo *first = ok ? SignDetached(content, cert1, key1) : nullptr;
    // With baddigest, the second signer signs CONTENT plus "changed". For a CONTENT of "abc", it
    // signs "abcchanged", so its message digest does not match the detached content.
    CMS_ContentInfo *second = ok ? SignDetached(badDigest ? content + "changed" : content, cert2, key2) : nullptr;
    ok = first != nullptr && second != nullptr;
    if (ok) {
        STACK_OF(CMS_SignerInfo) *from = CMS_get0_SignerInfos(second);
        // Deleting the signer info from second's stack means freeing second later leaves it alone.
        // Once the push succeeds, first owns it.
        CMS_SignerInfo *moved = sk_CMS_SignerInfo_delete(from, 0);
        ok = moved != nullptr && sk_CMS_SignerInfo_push(CMS_get0_SignerInfos(first), moved) > 0 &&
             CMS_add1_cert(first, cert2) == 1;
    }
    unsigned char *der = nullptr;
    int derLen = ok ? i2d_CMS_ContentInfo(first, &der) : 0;
    ok = ok && derLen > 0 && WriteDer(argv[3], std::vector<unsigned char>(der, der + derLen));
    OPENSSL_free(der);
    CMS_ContentInfo_free(first);
    CMS_ContentInfo_free(second);
    X509_free(cert1);
    X509_free(cert2);
    EVP_PKEY_free(key1);
    EVP_PKEY_free(key2);
    return ok || Fail("twosigners failed");
}

// Builds a CRL with the CA's subject as issuer, lastUpdate set to now, no nextUpdate and no
// revoked entries, signed with SHA-256, and writes it as PEM.
bool NoNextUpdate(int argc, char **argv)
{
    if (argc < 5) {
        return Fail("nonextupdate CA_CERT CA_KEY OUT");
    }
    X509 *ca = ReadCert(argv[2]);
    EVP_PKEY *key = ReadKey(argv[3]);
    X509_CRL *crl = X509_CRL_new();
    // With a null argument this allocates a new time holding the current moment, which must be
    // freed below.
    ASN1_TIME *now = X509_gmtime_adj(nullptr, 0);
    // Version value 1 is the encoding of a v2 CRL. Any failed step leaves ok false, and nothing is
    // written.
    bool ok = ca != nullptr && key != nullptr && crl != nullptr && now != nullptr && X509_CRL_set_version(crl, 1) &&
              X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca)) && X509_CRL_set1_lastUpdate(crl, now) &&
              X509_CRL_sign(crl, key, EVP_sha256()) > 0;
    BIO *out = ok ? BIO_new_file(argv[4], "w") : nullptr;
    ok = ok && out != nullptr && PEM_write_bio_X509_CRL(out, crl) == 1;
    BIO_free(out);
    ASN1_TIME_free(now);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    X509_free(ca);
    return ok || Fail("nonextupdate failed");
}

}  // namespace

// Dispatches on the first argument. The exit status is 0 on success and 1 otherwise, including for
// a missing or unknown command.
int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    bool ok = command == "timestamp"      ? Timestamp(argc, argv)
              : command == "twosigners"   ? TwoSigners(argc, argv)
              : command == "nonextupdate" ? NoNextUpdate(argc, argv)
                                          : Fail("commands: timestamp, twosigners, nonextupdate");
    return ok ? 0 : 1;
}
