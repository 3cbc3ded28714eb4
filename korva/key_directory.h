// The session key's directory: the file the media tools read the key from, and the sweep of
// directories that killed korvas left behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korva {

// The session key lives in a file only the user can read, "session.key", in a directory of its
// own made by mkdtemp ("korva-XXXXXX") under XDG_RUNTIME_DIR, else TMPDIR, else /tmp. Beside the
// key is "lock", which korva holds locked (flock) from before the key is written until after it
// is removed: a directory with a key whose lock is free belongs to a korva that no longer runs
// (killed), and a later korva removes it.
class KeyDirectory {
  public:
    KeyDirectory() = default;
    KeyDirectory(const KeyDirectory&) = delete;
    KeyDirectory& operator=(const KeyDirectory&) = delete;
    ~KeyDirectory() { remove(); }

    // Writes the key under the first usable base of bases (absolute directories korva can
    // write; "/tmp" when none is).
    Result<void> write(const std::vector<std::string>& bases, std::span<const uint8_t> key);
    // The key file's path; "" while there is none.
    const std::string& path() const { return path_; }
    void remove();

  private:
    std::string dir_, path_;
    int dirFd_ = -1, lockFd_ = -1;
};

// Where the session key's directory goes: under XDG_RUNTIME_DIR, else TMPDIR (each when set to
// an absolute path); korva falls back to /tmp.
std::vector<std::string> keyBases();

// Whether name is one mkdtemp makes of "korva-XXXXXX".
bool isKeyDirectoryName(std::string_view name);

// Removes the key directories under base that korvas of this user left when they were killed:
// each named as korva names them, a directory (not a link) owned by this user, holding nothing
// but its lock and its key, the lock free. Anything else is left alone. The number removed.
int sweepAbandonedKeyDirectories(const std::string& base);

}  // namespace korva
