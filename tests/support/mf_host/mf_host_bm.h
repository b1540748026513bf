// Object commands of the fabric host; see mf_host_bm.cc.
#pragma once

#include <sstream>
#include <string>

// The answer of an object command, or "" when cmd is none of them.
std::string BmExecute(const std::string &cmd, std::istringstream &in);
