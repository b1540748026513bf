// Cases of the daemon utilities that need a fresh process.
//   daemon_util_probe kv-no-registry PATH   open a store with no registry
//   daemon_util_probe uid-instance          GetInstance from 8 threads at once
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "common/kv_store/kv_store.h"
#include "common/util/uid_generator.h"

using namespace ryx::common;

int main(int argc, char **argv)
{
    // Prints the result of Create and whether it filled the reference, so the caller can check
    // both after a store is opened with no registry.
    if (argc == 3 && strcmp(argv[1], "kv-no-registry") == 0) {
        Ref<KvStore> store;
        RyxResult r = KvStore::Create(store, argv[2]);
        std::cout << r << (store == nullptr ? " empty" : " set") << std::endl;
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "uid-instance") == 0) {
        std::vector<UidGenerator *> seen(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            // Each thread writes only its own slot, so the vector needs no lock. Get() takes the
            // raw pointer out of the returned Ref.
            threads.emplace_back([&seen, t] { seen[t] = UidGenerator::GetInstance().Get(); });
        }
        for (auto &t : threads) {
            t.join();
        }
        // A single distinct pointer means all eight threads saw one instance. Eight nulls would
        // also collapse to one entry, hence the null check below.
        std::set<UidGenerator *> distinct(seen.begin(), seen.end());
        uint64_t first = UidGenerator::GetInstance()->Generate();
        // Takes the 29 bits above the low 16 of the first generated value. The probe reports "ok"
        // only when they hold 0 or 1.
        uint64_t timeField = (first >> 16) & 0x1FFFFFFF;
        std::cout << (distinct.size() == 1 && *distinct.begin() != nullptr ? "one instance" : "several instances")
                  << (timeField <= 1 ? ", time field ok" : ", time field off") << std::endl;
        return 0;
    }
    // Any other argument list exits with status 2.
    return 2;
}
