// The session key's directory.
#include "korva/key_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korva {

namespace {

constexpr const char* kLockName = "lock";
constexpr const char* kKeyName = "session.key";

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The names in the directory open as fd (which stays open), without "." and "..".
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* d = fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    closedir(d);
    return names;
}

// A descriptor closed when it goes.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() { closeFd(fd); }
};

// The key directory name under the directory open as base, when a korva that no longer runs left
// it: removed, and true.
bool removeIfAbandoned(int base, const std::string& name) {
    struct stat st {};
    if (fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
        return false;
    OwnedFd dir{openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat opened {};
    if (dir.fd < 0 || fstat(dir.fd, &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || opened.st_uid != geteuid())
        return false;
    // Nothing but the lock and the key: a directory with anything else is not korva's to clear.
    std::vector<std::string> names = namesIn(dir.fd);
    std::sort(names.begin(), names.end());
    if (names != std::vector<std::string>{kLockName, kKeyName}) return false;
    OwnedFd lock{openat(dir.fd, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (lock.fd < 0 || fstat(lock.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != geteuid())
        return false;
    // A running korva holds its lock. Held now by this sweep, the korva that made the directory
    // is gone; and as the key is still there, that korva had taken the lock before writing it.
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0 ||
        fstatat(dir.fd, kKeyName, &opened, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    unlinkat(dir.fd, kKeyName, 0);
    unlinkat(dir.fd, kLockName, 0);
    return unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::vector<std::string> keyBases() {
    std::vector<std::string> bases;
    for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR"})
        if (const char* d = std::getenv(v); d && *d == '/') bases.emplace_back(d);
    return bases;
}

bool isKeyDirectoryName(std::string_view name) {
    if (name.size() != 12 || name.substr(0, 6) != "korva-") return false;
    return std::all_of(name.begin() + 6, name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

int sweepAbandonedKeyDirectories(const std::string& base) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int removed = 0;
    for (const std::string& name : namesIn(fd))
        if (isKeyDirectoryName(name) && removeIfAbandoned(fd, name)) ++removed;
    ::close(fd);
    return removed;
}

Result<void> KeyDirectory::write(const std::vector<std::string>& bases,
                                 std::span<const uint8_t> key) {
    remove();
    std::string base;
    for (const std::string& b : bases) {
        struct stat st {};
        if (!b.empty() && b[0] == '/' && stat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            access(b.c_str(), W_OK | X_OK) == 0) {
            base = b;
            break;
        }
    }
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/korva-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return failure("cannot make a directory for the session key in " + base + ": " +
                       std::strerror(errno));
    dir_ = pattern;
    dirFd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ >= 0)
        lockFd_ =
            openat(dirFd_, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        int saved = errno;
        remove();
        return failure("cannot make the session key's directory: " +
                       std::string(std::strerror(saved)));
    }
    // Held until the key is gone. Where the file system has no locks the directory is simply
    // never swept.
    while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    int fd = openat(dirFd_, kKeyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
                   ::write(fd, key.data(), key.size()) == ssize_t(key.size());
    int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!written) {
        remove();
        return failure("cannot write the session key: " + std::string(std::strerror(saved)));
    }
    path_ = dir_ + "/" + kKeyName;
    return {};
}

void KeyDirectory::remove() {
    if (dirFd_ >= 0) {
        unlinkat(dirFd_, kKeyName, 0);
        unlinkat(dirFd_, kLockName, 0);
    }
    if (!dir_.empty()) rmdir(dir_.c_str());
    closeFd(lockFd_);
    closeFd(dirFd_);
    dir_.clear();
    path_.clear();
}

}  // namespace korva
