// The generated parts of docs/operations.md: one markdown table per
// configuration file, each between two marker lines of the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::tools {

// What a key does, in words; the registry gives type, default and range.
// needed: what the readers demand beyond the registry's check, for keys
// whose value is used where the check does not run; null for the others.
struct KeyEffect {
    const char *key;
    const char *effect;
    const char *needed = nullptr;
};

// One row of mf.conf as the page shows it. The fabric's readers keep the
// default and the accepted values in code, so they are written here and a
// test loads the fabric's configuration to hold them to it: low and high
// are the inclusive bounds of a numeric row (high 0: no upper bound), whose
// accepted text is null and made from them; both 0 for other rows.
struct MfRow {
    const char *key;
    const char *defaultText;
    const char *accepted;
    const char *effect;
    uint64_t low;
    uint64_t high;
};

const std::vector<KeyEffect> &RyxConfEffects();
const std::vector<MfRow> &MfConfRows();

// The table of every registered ryx.conf key, sorted by key. Appends a line
// to problems for a key without an effect or an effect without a key.
std::string RyxConfTable(std::vector<std::string> &problems);
// The table of mf.conf in the reader's row order. Appends a line to
// problems where the rows here and the reader's keys differ.
std::string MfConfTable(std::vector<std::string> &problems);

// The page with the text between each pair of marker lines replaced by the
// generated table; a missing marker is a problem and leaves the page as is.
std::string RegeneratePage(const std::string &page, std::vector<std::string> &problems);

}  // namespace ryx::tools
