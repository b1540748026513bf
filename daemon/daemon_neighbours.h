// Everything the daemon creates or starts that belongs to another part of
// the system: its three services, the key-management cryptor and the
// certificate monitor. Only this seam names them, so the same daemon links
// twice: as ryxd with the real neighbours and as the test harness with
// recording stand-ins.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/ref.h"
#include "common/util/service.h"

namespace ryx::daemon {

// Each returns an empty reference when the service cannot be created.
common::Ref<common::Service> CreateClusterService();
common::Ref<common::Service> CreateCacheService();
common::Ref<common::Service> CreateTuningService();

// Initialises the process-wide key-management cryptor with the three key
// stores. False when there is no cryptor; otherwise code is its answer.
bool InitializeKeyCryptor(const std::string &primary, const std::string &standby, const std::string &backup,
                          uint32_t domainCount, uint32_t &code);

// Starts the certificate and root-key expiry monitor on its own thread.
void StartCertWatch(const std::string &certPath, int32_t period, uint32_t lead, bool checkRootKey, bool checkCert);

}  // namespace ryx::daemon
