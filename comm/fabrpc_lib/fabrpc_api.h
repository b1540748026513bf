// Export marker of libfabrpc: everything later libraries compile against is
// visible; the rest of the library stays hidden.
#pragma once

#define FABRPC_API __attribute__((visibility("default")))
