// ryx_config_doc: the key tables of the operations page, from the code.
//   ryx_config_doc                 prints both tables
//   ryx_config_doc --write PAGE    rewrites the tables between PAGE's markers
//   ryx_config_doc --check PAGE    exits 1 when PAGE's tables are out of date
// Exit 0 done, 1 out of date or a key without a description, 2 usage or I/O.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/config_doc/config_doc.h"

namespace {

bool ReadPage(const char *path, std::string &page)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    page = text.str();
    return in.good() || in.eof();
}

int Report(const std::vector<std::string> &problems)
{
    for (const auto &problem : problems) {
        std::cerr << "ryx_config_doc: " << problem << "\n";
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace ryx::tools;
    std::vector<std::string> problems;
    if (argc == 1) {
        std::cout << "ryx.conf\n\n" << RyxConfTable(problems) << "\nmf.conf\n\n" << MfConfTable(problems);
        return Report(problems);
    }
    bool write = argc == 3 && std::strcmp(argv[1], "--write") == 0;
    bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (!write && !check) {
        std::cerr << "usage: ryx_config_doc [--write PAGE | --check PAGE]\n";
        return 2;
    }
    std::string page;
    if (!ReadPage(argv[2], page)) {
        std::cerr << "ryx_config_doc: cannot read " << argv[2] << "\n";
        return 2;
    }
    std::string regenerated = RegeneratePage(page, problems);
    if (!problems.empty()) {
        return Report(problems);
    }
    if (check) {
        if (regenerated == page) {
            return 0;
        }
        std::cerr << "ryx_config_doc: the key tables of " << argv[2]
                  << " differ from the code; regenerate them with\n  " << argv[0] << " --write " << argv[2] << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << regenerated;
    out.close();
    if (!out) {
        std::cerr << "ryx_config_doc: cannot write " << argv[2] << "\n";
        return 2;
    }
    return 0;
}
