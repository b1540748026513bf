// The public interface of libfabrpc: what other libraries compile against.
#pragma once

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/callback.h"
#include "comm/fabrpc_lib/client.h"
#include "comm/fabrpc_lib/connection.h"
#include "comm/fabrpc_lib/context.h"
#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/memory_pool.h"
#include "comm/fabrpc_lib/reference.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/server.h"
#include "comm/fabrpc_lib/tag.h"
