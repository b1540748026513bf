// The base directory of a meta node's per-application stores. Every start
// empties it in place (its parent is never written); a marker file written beside the stores tells a directory this
// service made from any other, so a mistyped path is refused, never emptied.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/result.h"

namespace ryx::quarn {

class MetaStoreDir {
public:
    // The marker's name inside the base directory; no application id can
    // take it (ids hold no ".").
    static constexpr const char *MARKER_NAME = ".ryx-meta-store";

    // Leaves path as an empty base directory of the given mode holding only
    // the marker. An absent path (made), an empty directory or one holding
    // the marker is used, and stays the same directory, when this process's
    // user owns it and neither its group nor others can write it; anything
    // else is refused with 1 and an ERROR line that names the path and why,
    // and nothing is deleted. The walk goes by directory descriptors and
    // never follows a link. configured is the path as the configuration
    // names it, shown beside path where they differ.
    static common::RyxResult Reset(const std::string &path, uint32_t mode, const std::string &configured = "");

    // Tests only: called with the directory's descriptor and the entry's
    // name just before the walk opens an entry; nullptr for none.
    using WalkHook = void (*)(int dirFd, const char *name);
    static void SetWalkHook(WalkHook hook);

private:
    static bool MayEmpty(int dirFd, const std::string &shown);
    static bool WriteMarker(int dirFd, const std::string &path);
};

}  // namespace ryx::quarn
