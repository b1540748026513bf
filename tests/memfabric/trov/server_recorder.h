// A recording stand-in of libmemweave's server functions: each call appends
// its name and arguments (texts as they stand, pointers as addresses) and
// returns the scripted answer. Linked in place of the fabric.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::test {

std::vector<std::string> &ServerCalls();
void SetServerAnswer(int answer);
// What BM_ServerResAttri writes on success.
void SetServerAttribute(uint64_t value);
std::string Ptr(const void *p);
template <typename F>
std::string FuncPtr(F f)
{
    return Ptr(reinterpret_cast<const void *>(f));
}

}  // namespace ryx::test
