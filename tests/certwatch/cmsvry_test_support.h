// Shared pieces of the CMS library tests: the material made by
// make_cmsvry_material.sh (by the CTest fixture, or here when a test binary
// runs alone), files as bytes, the openssl command, and the log capture.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cmsvry.h"
#include "cmsvry_companion.h"
#include "support/run_process.h"

namespace cmsvry_test {

inline std::string MaterialDir()
{
    const char *base = std::getenv("RYX_TEST_TMPDIR");
    return std::string(base != nullptr ? base : "/tmp") + "/cmsvry-material";
}

// The material's directory, made first when no fixture made it.
inline const std::string &Material()
{
    static const std::string dir = [] {
        struct stat info {};
        std::string path = MaterialDir();
        if (stat(path.c_str(), &info) != 0) {
            auto made = ryx::test::RunProcess({"/bin/bash", CMSVRY_MATERIAL_SCRIPT, path, CMSVRY_FIXTURE},
                                              {"PATH=/usr/bin:/bin"});
            EXPECT_EQ(made.status, 0) << made.out;
        }
        return path;
    }();
    return dir;
}

inline std::vector<uint8_t> Bytes(const std::string &name)
{
    std::ifstream in(Material() + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Text(const std::string &name)
{
    auto bytes = Bytes(name);
    return std::string(bytes.begin(), bytes.end());
}

// Output of the openssl command, run in the material directory.
inline std::string Openssl(const std::string &args)
{
    auto run =
        ryx::test::RunProcess({"/bin/sh", "-c", "cd '" + Material() + "' && openssl " + args}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.status, 0) << args;
    return run.out;
}

inline std::vector<uint8_t> Hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::vector<uint8_t> Of(const CmsvryAsnOcts &value)
{
    return value.data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(value.data, value.data + value.len);
}

// Log records of the library while an object of this class lives.
struct LogRecord {
    int level;
    uint32_t code;
    std::string function;
    std::string text;
};

class LogCapture {
public:
    LogCapture()
    {
        Records().clear();
        CmsvrySetLogCapture(&LogCapture::Capture);
    }
    ~LogCapture() { CmsvrySetLogCapture(nullptr); }
    const std::vector<LogRecord> &All() const { return Records(); }
    bool Has(uint32_t code, const std::string &text) const
    {
        for (const auto &record : Records()) {
            if (record.code == code && record.text == text) {
                return true;
            }
        }
        return false;
    }

private:
    static std::vector<LogRecord> &Records()
    {
        static std::vector<LogRecord> records;
        return records;
    }
    static void Capture(int level, const char *logName, int, const char *function, uint32_t code, const char *text)
    {
        EXPECT_STREQ(logName, "cmsvry_log.log");
        Records().push_back({level, code, function, text});
    }
};

// Lists of one call, released in the order the header asks.
struct Lists {
    CmsvryList buffers{};
    CmsvryList certs{};
    CmsvryList crls{};
    ~Lists()
    {
        CmsvryListFree(&certs, CmsvryX509FreeCert);
        CmsvryListFree(&crls, CmsvryX509FreeCrl);
        CmsvryListFree(&buffers, CmsvryFree);
    }
};

// A certificate of the material decoded over its own bytes.
struct DecodedCert {
    std::vector<uint8_t> der;
    CmsvryX509Cert *cert = nullptr;
    explicit DecodedCert(const std::string &name) : der(Bytes(name + ".der"))
    {
        uint32_t used = 0;
        EXPECT_EQ(CmsvryX509DecodeCert(der.data(), static_cast<uint32_t>(der.size()), &cert, &used), 0u) << name;
        EXPECT_EQ(used, der.size());
    }
    ~DecodedCert() { CmsvryX509FreeCert(cert); }
};

// A DER SignedData of the material, decoded.
struct DecodedSigned {
    std::vector<uint8_t> der;
    CmsvryPkcs7Content *sd = nullptr;
    explicit DecodedSigned(const std::string &name) : der(Bytes(name))
    {
        uint32_t used = 0;
        EXPECT_EQ(CmsvryPkcs7DecodeSigned(der.data(), static_cast<uint32_t>(der.size()), &sd, &used), 0u) << name;
    }
    ~DecodedSigned() { CmsvryPkcs7FreeSigned(sd); }
};

// A verification object trusting the material's root (PEM or DER file),
// usage code signing, no algorithm policy.
struct TrustingObject {
    CmsvryVerifyObject *object = nullptr;
    explicit TrustingObject(const std::string &root = "ca.pem")
    {
        EXPECT_EQ(CmsvryCreateVerifyObject(&object), 0u);
        auto bytes = Bytes(root);
        EXPECT_EQ(CmsvrySetTrustedCerts(object, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    }
    ~TrustingObject() { CmsvryDestroyVerifyObject(object); }
};

}  // namespace cmsvry_test
