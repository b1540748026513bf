// What the shuffle benchmarks compare their codec work with: a fixed corpus
// of text and ELF files of the system, and zstd's own benchmark
// (`zstd -b1 -i3 -B<block>`) on the same bytes.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace ryx::bench {

// Text and ELF files taken in turn until size bytes are collected.
inline std::string Corpus(size_t size)
{
    const char *files[] = {"/usr/share/common-licenses/GPL-3",      "/usr/bin/cmake",
                           "/usr/share/common-licenses/Apache-2.0", "/usr/bin/ninja",
                           "/usr/share/common-licenses/GPL-2",      "/usr/bin/zstd"};
    std::string corpus;
    for (size_t i = 0; corpus.size() < size; ++i) {
        std::ifstream in(files[i % std::size(files)], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        corpus += bytes.empty() ? std::string(4096, 'x') : bytes;
    }
    corpus.resize(size);
    return corpus;
}

// zstd's benchmark on bytes in blocks of block bytes: {compression MB/s,
// decompression MB/s}, 0 when its output cannot be read.
inline std::pair<double, double> ZstdBaseline(const std::string &zstd, const std::string &bytes, uint32_t block)
{
    ryx::test::TempDir dir;
    std::string path = dir / "corpus";
    std::ofstream(path, std::ios::binary) << bytes;
    std::string command = zstd + " -b1 -i3 -B" + std::to_string(block) + " " + path + " 2>&1";
    std::string out = ryx::test::RunWithInput({"/bin/sh", "-c", command}, "");
    // The last progress line that has both speeds: "... (x2.178),  250.5 MB/s,  739.2 MB/s".
    double c = 0;
    double d = 0;
    std::string line;
    for (char ch : out + "\n") {
        if (ch != '\r' && ch != '\n') {
            line += ch;
            continue;
        }
        auto comma = line.find("),");
        double lc = 0;
        double ld = 0;
        if (comma != std::string::npos && std::sscanf(line.c_str() + comma + 2, " %lf MB/s, %lf", &lc, &ld) == 2) {
            c = lc;
            d = ld;
        }
        line.clear();
    }
    return {c, d};
}

}  // namespace ryx::bench
