// Where an installed korva finds the engine and the tools the engine starts when ZEF_PATH does not
// name them: a directory at a fixed place relative to korva's own file, so that an installation
// moved as a whole (a package unpacked under another root) still finds itself.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// The directory `relative` away from the directory holding the program file `program` (an
// absolute path), with "." and ".." resolved as text; empty when program is not absolute.
std::string besideProgram(std::string_view program, std::string_view relative);

// The installation directory beside this process's own program file (/proc/self/exe) when it
// holds an executable engine; empty when it does not. looked receives the directory looked in.
std::string installedToolDir(std::string_view relative, std::string* looked = nullptr);

}  // namespace korva
