// The network health monitor lives in netstack/health/.
#pragma once

#include "comm/fabrpc_lib/netstack/health/health.h"
