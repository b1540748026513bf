// The engine's file shuffle writer once a map task's records lie in
// partitions: each partition one zstd level 1 frame, the frames into one
// data file and their offsets into one index file; no fsync, as the engine
// writes them.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ryx::bench::shuffle {

class FileWriter {
public:
    // One partition's records.
    struct Part {
        const char *data = nullptr;
        size_t length = 0;
    };

    FileWriter(uint32_t partitions, uint32_t slot)
        : mOut(ZSTD_compressBound(slot) * partitions), mOffsets(partitions + 1), mCctx(ZSTD_createCCtx())
    {}
    ~FileWriter() { ZSTD_freeCCtx(mCctx); }
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // parts[p] into base.data and base.index; "" or why not.
    std::string Write(const std::string &base, const std::vector<Part> &parts)
    {
        uint64_t at = 0;
        for (size_t p = 0; p < parts.size(); ++p) {
            mOffsets[p] = at;
            if (parts[p].length == 0) {
                continue;
            }
            size_t n = ZSTD_compressCCtx(mCctx, &mOut[at], mOut.size() - at, parts[p].data, parts[p].length, 1);
            if (ZSTD_isError(n) != 0) {
                return ZSTD_getErrorName(n);
            }
            at += n;
        }
        mOffsets[parts.size()] = at;
        int data = open((base + ".data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int index = open((base + ".index").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t indexBytes = (parts.size() + 1) * sizeof(uint64_t);
        bool ok = data >= 0 && index >= 0 && write(data, mOut.data(), at) == static_cast<ssize_t>(at) &&
                  write(index, mOffsets.data(), indexBytes) == static_cast<ssize_t>(indexBytes);
        std::string why = ok ? "" : "cannot write " + base + ": " + std::strerror(errno);
        if (data >= 0) {
            close(data);
        }
        if (index >= 0) {
            close(index);
        }
        return why;
    }

private:
    std::vector<char> mOut;
    std::vector<uint64_t> mOffsets;
    ZSTD_CCtx *mCctx;
};

}  // namespace ryx::bench::shuffle
