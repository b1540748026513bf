/*
 * Carries out checks and actions on file-system paths through POSIX calls, with each action first
 * passing the path through IsPathValid and answering 0 or 1. Existence tests use access, which
 * follows symbolic links, while the deletion code uses lstat so that links themselves are seen.
 * RecursiveCreatePath recurses on the parent until it finds an existing directory, then creates
 * the levels on the way back. RecursiveDeletePath renames a tree aside, recurses into its
 * subdirectories and finally removes the emptied directory.
 */
#include "common/util/file_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/util/log_line.h"

namespace ryx::common {
namespace {

// Appended to a tree's name before its contents go. If a non-empty directory already has that
// name, rename fails and the tree stays where it was.
const char *const DELETED_SUFFIX = "_deleted";

void SayInvalid(const std::string &path)
{
    std::cout << "Invalid path:" << path << std::endl;
}

// Uses lstat, so a dangling link at the name still counts as present.
bool LinkExists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// realpath fails when, for example, a component is missing or cannot be searched, and then 1 comes
// back with out as it was.
int ResolveInto(const std::string &path, std::string &out)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) {
        return 1;
    }
    out = buf;
    return 0;
}

}  // namespace

bool FileUtil::IsPathValid(const std::string &path)
{
    // strnlen stops at MAX_PATH_LEN + 1 bytes, so a 4096-byte path is refused without scanning
    // further; bytes after an embedded NUL are not counted.
    return !path.empty() && strnlen(path.c_str(), MAX_PATH_LEN + 1) <= MAX_PATH_LEN;
}

bool FileUtil::IsPathValidWhiteList(const std::string &path)
{
    if (!IsPathValid(path)) {
        return false;
    }
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        // The unsigned cast keeps isalpha defined for bytes above 127. '.' is not allowed, so
        // "a.txt" and "../x" are refused while "/var/run_x-1" passes.
        if (!(std::isalpha(u) || (u >= '0' && u <= '9') || u == '/' || u == '_' || u == '-')) {
            return false;
        }
    }
    return true;
}

bool FileUtil::IsPathExist(const std::string &path)
{
    // access follows links, so a dangling link reports false.
    return IsPathValid(path) && access(path.c_str(), F_OK) == 0;
}

bool FileUtil::IsPathWriteableAndReadable(const std::string &path)
{
    return access(path.c_str(), R_OK | W_OK) == 0;
}

int FileUtil::RealPathNoLog(const std::string &path, std::string &out)
{
    if (!IsPathValid(path)) {
        SayInvalid(path);
        return 1;
    }
    if (ResolveInto(path, out) != 0) {
        std::cout << "Failed to get real path:" << path << std::endl;
        return 1;
    }
    return 0;
}

int FileUtil::RealPath(const std::string &path, std::string &out)
{
    if (!IsPathValid(path)) {
        RYX_LOG_ERROR("Invalid path:" << path);
        return 1;
    }
    if (ResolveInto(path, out) != 0) {
        RYX_LOG_ERROR("Failed to get real path:" << path);
        return 1;
    }
    return 0;
}

int FileUtil::DeletePath(const std::string &path)
{
    if (!IsPathValid(path)) {
        SayInvalid(path);
        return 1;
    }
    // A missing path is skipped silently; remove takes a file or an empty directory.
    if (IsPathExist(path) && remove(path.c_str()) != 0) {
        // Callers rely on 0 here; the failure is only reported.
        int err = errno;
        std::cout << "Failed to remove " << path << " with errno " << err << std::endl;
        RYX_LOG_ERROR("Failed to remove " << path << " with errno " << err);
    }
    return 0;
}

int FileUtil::CreatePath(const std::string &path, uint32_t mode)
{
    if (!IsPathValid(path)) {
        SayInvalid(path);
        return 1;
    }
    if (IsPathExist(path)) {
        return 0;
    }
    // Only the last level is made: a missing parent makes mkdir fail and 1 is returned, and the
    // process umask still narrows mode.
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : 1;
}

int FileUtil::RecursiveCreatePath(const std::string &path, uint32_t mode)
{
    if (!IsPathValid(path)) {
        SayInvalid(path);
        return 1;
    }
    if (IsPathExist(path)) {
        return 0;
    }
    // Finds the parent by the last slash, ignoring one trailing slash. "/a/b/" gives cut 2 and
    // parent "/a", and so does "/a/b". "/a" gives cut 0 and an empty parent that is skipped, and
    // "a" has no slash and goes straight to mkdir.
    size_t last = path.rfind('/');
    if (last != std::string::npos) {
        size_t cut = last;
        if (last == path.size() - 1) {
            cut = last == 0 ? std::string::npos : path.rfind('/', last - 1);
        }
        if (cut != std::string::npos) {
            std::string parent = path.substr(0, cut);
            if (!parent.empty() && !IsPathExist(parent)) {
                int r = RecursiveCreatePath(parent, mode);
                if (r != 0) {
                    return r;
                }
            }
        }
    }
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        std::cout << "Mkdir path error: " << path << std::endl;
        return 1;
    }
    return 0;
}

int FileUtil::RecursiveDeletePath(const std::string &path)
{
    if (!IsPathValid(path)) {
        RYX_LOG_ERROR("Invalid path:" << path);
        return 1;
    }
    struct stat self {};
    // A path that cannot be stat'ed, for example an absent one, counts as already gone.
    if (lstat(path.c_str(), &self) != 0) {
        return 0;
    }
    // A link given as the tree goes itself: renaming it and opening the
    // new name would empty the directory it points to.
    if (S_ISLNK(self.st_mode)) {
        if (unlink(path.c_str()) != 0) {
            int err = errno;
            RYX_LOG_ERROR("Failed to remove " << path << " with errno " << err);
            return 1;
        }
        return 0;
    }
    // The tree leaves its name in one step before anything inside goes.
    std::string deletion = path + DELETED_SUFFIX;
    if (rename(path.c_str(), deletion.c_str()) != 0) {
        int err = errno;
        RYX_LOG_ERROR("Failed to rename " << path << " to " << deletion << " with errno " << err);
        return 1;
    }
    // From here on, a failure leaves the tree under the _deleted name.
    DIR *dir = opendir(deletion.c_str());
    if (dir == nullptr) {
        RYX_LOG_ERROR("Can't open directory " << deletion);
        return 1;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        std::string child = deletion + "/" + entry->d_name;
        // Each subdirectory is handled by a recursive call, which in turn renames it to its own
        // _deleted name; other entries, links included, go through remove.
        struct stat st {};
        // lstat: a link is removed itself, its target is never entered.
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            (void)RecursiveDeletePath(child);  // what it leaves shows below
        } else {
            (void)remove(child.c_str());
        }
    }
    closedir(dir);
    // An entry the loop could not remove keeps the directory non-empty, so rmdir fails and 1 is
    // returned.
    if (rmdir(deletion.c_str()) != 0 || LinkExists(deletion)) {
        int err = errno;
        RYX_LOG_ERROR("Failed to remove " << deletion << " with errno " << err);
        return 1;
    }
    return 0;
}

int FileUtil::ListFiles(const std::string &dir, std::set<std::string> &names)
{
    // The set is only added to, never cleared, and dir is not checked with IsPathValid.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        RYX_LOG_ERROR("Can't open directory " << dir);
        return 1;
    }
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.insert(entry->d_name);
        }
    }
    closedir(d);
    return 0;
}

int FileUtil::Rename(const std::string &from, const std::string &to)
{
    if (!IsPathValid(from)) {
        RYX_LOG_ERROR("Invalid file path:" << from);
        return 1;
    }
    if (!IsPathExist(from)) {
        return 0;
    }
    // to is not validated, and an existing file at to is replaced, as rename allows.
    if (rename(from.c_str(), to.c_str()) != 0) {
        int err = errno;
        RYX_LOG_ERROR("Failed to rename " << from << " to " << to << " with errno " << err);
        return 1;
    }
    return 0;
}

}  // namespace ryx::common
