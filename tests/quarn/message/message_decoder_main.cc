// Reads one message's bytes from standard input and prints its members, one
// per line: "<result word>" first, then the case's dump. The test feeds it
// bytes written by another process.
#include <iostream>
#include <iterator>
#include <string>

#include "message_cases.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: message_decoder <case name> < bytes\n";
        return 2;
    }
    const auto *messageCase = ryx::test::FindMessageCase(argv[1]);
    if (messageCase == nullptr) {
        std::cerr << "unknown case " << argv[1] << "\n";
        return 2;
    }
    std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto message = messageCase->fresh();
    auto ret = message->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (ret == 0) {
        ret = message->Deserialize();
    }
    std::cout << ret << "\n";
    for (const auto &line : messageCase->dump(*message)) {
        std::cout << line << "\n";
    }
    return 0;
}
