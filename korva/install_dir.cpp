// Where an installed korva finds the engine and the tools the engine starts.
#include "korva/install_dir.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace korva {

std::string besideProgram(std::string_view program, std::string_view relative) {
    std::filesystem::path file(program);
    if (!file.is_absolute() || !file.has_filename()) return "";
    std::filesystem::path dir = (file.parent_path() / relative).lexically_normal();
    std::string text = dir.string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string installedToolDir(std::string_view relative, std::string* looked) {
    // The link names the program file itself, every symbolic link on the way resolved, so the
    // ".." steps of relative can be taken as text.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    std::string dir = besideProgram(self.string(), relative);
    if (looked) *looked = dir;
    if (dir.empty() || access((dir + "/engine").c_str(), X_OK) != 0) return "";
    return dir;
}

}  // namespace korva
