// korva's command line, and what is wrong with a join code as typed.
#include "korva/options.h"

#include <optional>

#include "korva/text.h"
#include "lib/seal.h"

namespace korva {

// Walks the arguments in order and returns at the first one that decides the outcome: help,
// version, a code on the command line, a lone --new-code or any usage problem each return a fresh
// Options, so settings gathered before it are dropped. Otherwise --open, --join, --code-file and
// --port accumulate into o, a later one replacing an earlier, and Run is returned. Example:
// "--port 5000 --join h" gives Run with port 5000 and coordinator "h".
Options parseOptions(std::span<const std::string_view> args) {
    Options o;
    auto only = [](Options::Kind kind) {
        Options k;
        k.kind = kind;
        return k;
    };
    auto usage = [](std::string problem) {
        Options k;
        k.kind = Options::Usage;
        k.problem = std::move(problem);
        return k;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h") return only(Options::Help);
        if (a == "--version") return only(Options::Version);
        // Refused whether the code follows as its own argument or after "=", and the value is
        // never read.
        if (a == "--code" || a.substr(0, 7) == "--code=") return only(Options::CodeInArguments);
        if (a == "--open") {
            o.open = true;
            continue;
        }
        if (a == "--new-code") {
            // Valid only as the sole argument: "--new-code --open" gives Usage.
            if (args.size() != 1) return usage("--new-code takes no other arguments");
            return only(Options::NewCode);
        }
        if (a != "--port" && a != "--join" && a != "--code-file")
            return usage(a.substr(0, 1) == "-" ? "unknown option " + printable(a)
                                               : "unexpected argument " + printable(a));
        // The next argument is the value, unless it is missing or another option.
        const bool missing =
            i + 1 == args.size() ||
            (a != "--port" && (args[i + 1].empty() || args[i + 1].substr(0, 1) == "-"));
        // A --port value beginning with '-' is still taken, so "--port -1" ends in BadPort rather
        // than Usage.
        if (missing) {
            if (a == "--join") return usage("--join needs the host of the session");
            if (a == "--code-file")
                return usage("--code-file needs the file that holds the join code");
            return usage("--port needs a port number");
        }
        std::string_view v = args[++i];
        if (a == "--join") {
            o.coordinator = v;
            continue;
        }
        if (a == "--code-file") {
            o.codeFile = v;
            continue;
        }
        // Five digits at most, then 0 and 65536..99999 are refused: "70000" gives BadPort with
        // badPort "70000".
        std::optional<unsigned> port = number(v, 5);
        if (!port || *port == 0 || *port > 65535) {
            // Unlike the Usage results, BadPort keeps what was parsed so far alongside the raw
            // text.
            o.kind = Options::BadPort;
            o.badPort = v;
            return o;
        }
        o.port = uint16_t(*port);
    }
    // Checked after the loop, so the order of --open and --code-file does not matter.
    if (o.open && !o.codeFile.empty())
        return usage("--open holds a session without a join code, so it takes no --code-file");
    return o;
}

// Hyphens, spaces and tabs are separators and skipped; the place counts them too, from 1, so
// "ab-c!" gives "character 5, '!', is not a letter or a digit". Every character is checked before
// the count, so a bad character is reported ahead of a wrong length.
std::string codeProblem(std::string_view typed) {
    std::size_t symbols = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        if (c == '-' || c == ' ' || c == '\t') continue;
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const std::string place =
            "character " + std::to_string(i + 1) + ", '" + printable(typed.substr(i, 1)) + "',";
        if (!digit && !letter) return place + " is not a letter or a digit";
        if (c == 'U' || c == 'u') return place + " is a letter codes leave out";
        ++symbols;
    }
    if (symbols < seal::kCodeSymbols)
        return "it has " + std::to_string(symbols) + " letters and digits, and a code needs " +
               std::to_string(seal::kCodeSymbols);
    if (symbols > seal::kMaxCodeSymbols)
        return "it has " + std::to_string(symbols) + " letters and digits, more than the " +
               std::to_string(seal::kMaxCodeSymbols) + " a code may have";
    return "";
}

}  // namespace korva
