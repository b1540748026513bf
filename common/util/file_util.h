// Static operations on file-system paths. Predicates answer true/false;
// actions return 0 on success and 1 on failure (plain values, not result
// words). The early-start operations (RealPathNoLog, DeletePath, CreatePath,
// RecursiveCreatePath) complain on standard output because they can run
// before logging; the others log at ERROR. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace ryx::common {

class FileUtil {
public:
    static constexpr size_t MAX_PATH_LEN = 4095;

    // Not empty, and at most 4095 bytes up to the first NUL.
    static bool IsPathValid(const std::string &path);
    // Valid, and every byte a letter, digit, '/', '_' or '-'.
    static bool IsPathValidWhiteList(const std::string &path);
    static bool IsPathExist(const std::string &path);
    static bool IsPathWriteableAndReadable(const std::string &path);

    // realpath into out (untouched on failure).
    static int RealPathNoLog(const std::string &path, std::string &out);
    static int RealPath(const std::string &path, std::string &out);

    // Removes a file or an empty directory when it exists. 0 also when the
    // removal fails (logged); 1 only for an invalid path.
    static int DeletePath(const std::string &path);
    // One directory level; 0 when the path exists already.
    static int CreatePath(const std::string &path, uint32_t mode);
    static int RecursiveCreatePath(const std::string &path, uint32_t mode);
    // Moves the tree to path + "_deleted", then removes it; symbolic links
    // inside are removed, never followed, and a path that is itself a link
    // is removed as a link. 0 when the tree is gone or never existed; 1 when
    // anything of it is left.
    static int RecursiveDeletePath(const std::string &path);

    // Adds entry names (not paths) of dir, except "." and "..".
    static int ListFiles(const std::string &dir, std::set<std::string> &names);
    // 0 also when from does not exist (nothing done).
    static int Rename(const std::string &from, const std::string &to);
};

}  // namespace ryx::common
