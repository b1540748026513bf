// Key equality for maps whose keys share long prefixes (namespace and
// application names): compares the length first, then the bytes from the
// last towards the first, stopping at the first difference.
#pragma once

#include <cstddef>
#include <string>

namespace ryx::common {

// The comparison is its only virtual operation; nothing deletes one through
// a base pointer.
class ReverseStringComparator {
public:
    virtual bool operator()(const std::string &a, const std::string &b) const
    {
        size_t n = a.size();
        if (n != b.size()) {
            return false;
        }
        const char *x = a.data();
        const char *y = b.data();
        while (n > 0) {
            --n;
            if (x[n] != y[n]) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace ryx::common
