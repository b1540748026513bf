// Loaded with dlopen by the unload test: one server, one client, a few calls.
#include "echo_services.h"

// C linkage and default visibility let the loader look the symbol up by its plain name. It returns
// -1 when the services or the start fail, -2 when the connect fails, and otherwise the number of
// failed calls out of five.
extern "C" __attribute__((visibility("default"))) int FabrpcHelperRunCalls(uint16_t port)
{
    int failures = 0;
    {
        ryx::rpc::Server server("127.0.0.1", port);
        if (!ryx::test::AddTestServices(server) || !server.Start()) {
            return -1;
        }
        ryx::rpc::Client client("127.0.0.1", port);
        if (!client.Connect()) {
            return -2;
        }
        for (int i = 0; i < 5; ++i) {
            ryx::rpc::ClientContext ctx;
            ctx.mTimeout = 5000;
            ryx::test::OwnedMessage request(ryx::test::ECHO_ID);
            // Only the first byte varies, with i. A call counts as good only when 64 bytes come
            // back.
            char payload[64] = {static_cast<char>(i)};
            request.Bl().emplace_back(payload, sizeof(payload));
            ryx::test::OwnedMessage response(ryx::test::ECHO_ID);
            if (!client.Call(&ctx, &request, &response, nullptr) || response.Length() != sizeof(payload)) {
                ++failures;
            }
        }
    }
    return failures;
}
