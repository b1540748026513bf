// A separate client process of the IPC server: sends each request given in
// hex on the command line and prints one line per reply, "<head result>
// <reply length>", so a test can send large reads without receiving their
// replies in its own process. With --ca=PATH it connects over TLS, trusting
// that CA.
//
//   bm_ipc_reader PORT [--ca=PATH] HEX...
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/mf_ipc_client.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bm_ipc_reader PORT [--ca=PATH] HEX...\n");
        return 2;
    }
    int first = 2;
    std::string ca;
    if (std::string(argv[2]).rfind("--ca=", 0) == 0) {
        ca = argv[2] + 5;
        first = 3;
    }
    ryx::test::MfIpcClient client;
    if (client.Connect("127.0.0.1", static_cast<uint16_t>(atoi(argv[1])), 60000, ca) != 0) {
        fprintf(stderr, "no connection\n");
        return 1;
    }
    for (int i = first; i < argc; ++i) {
        std::string hex = argv[i];
        std::vector<char> req;
        for (size_t at = 0; at + 1 < hex.size(); at += 2) {
            req.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
        }
        std::vector<char> rsp;
        int ret = client.Call(req, &rsp);
        int32_t head = -1000;
        if (ret == 0 && rsp.size() >= sizeof(MfIpcMsgHead)) {
            head = reinterpret_cast<const MfIpcMsgHead *>(rsp.data())->result;
        }
        printf("%d %zu\n", static_cast<int>(head), rsp.size());
        fflush(stdout);
    }
    return 0;
}
