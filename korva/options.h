// korva's command line, and what is wrong with a join code as typed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korva {

constexpr uint16_t kDefaultPort = 4990;

// korva's command line, without the program name. A join code is never taken from it: every
// user of the machine can read a command line.
struct Options {
    enum Kind { Run, Help, Version, Usage, BadPort, NewCode, CodeInArguments } kind = Run;
    uint16_t port = kDefaultPort;
    std::string coordinator;  // the host whose session to join; empty: open a session
    std::string badPort;      // the text given as a port, when it is none
    bool open = false;        // --open: no join code, plain datagrams
    std::string codeFile;     // --code-file FILE: the join code is the file's first line
    std::string problem;      // of Usage: what is wrong with the command line, printable
};
Options parseOptions(std::span<const std::string_view> args);

// Why a join code as typed is not one canonicalCode takes, in words for its user: the first
// character that no code is written in and its place, or how many symbols it has of how many are
// needed (or allowed). "" when the code is taken. The code itself is never repeated.
std::string codeProblem(std::string_view typed);

}  // namespace korva
