// Why the node's memory fabric would not hand this process its pool
// descriptors: it serves them over the abstract socket "/fd.socket" only to
// processes of its own primary group, and the client takes them only from
// a peer of its own group.
#pragma once

#include <string>

namespace ryx::quarn {

// ": ..." naming both groups when the socket's server runs in another
// primary group than this process; "" when none answers or the groups are
// the same. A server of the same group is read to its end, so it never
// writes to a closed connection.
std::string DescriptorSocketRefusal();

}  // namespace ryx::quarn
