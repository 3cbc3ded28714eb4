// The commands typed on korva's standard input.
#include "korva/commands.h"

#include <optional>

#include "korva/address.h"

namespace korva {

Command parseCommand(std::string_view line) {
    // Carriage return counts as blank, so a trailing CR never joins a word.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    auto skipBlanks = [&](std::string_view& s) {
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    };
    auto nextWord = [&](std::string_view& s) {
        skipBlanks(s);
        std::size_t end = 0;
        while (end < s.size() && !blank(s[end])) ++end;
        std::string_view w = s.substr(0, end);
        s.remove_prefix(end);
        return w;
    };
    std::string_view rest = line;
    std::string_view verb = nextWord(rest);
    Command c;
    // A blank-only line gives Nothing.
    if (verb.empty()) return c;
    if (verb == "quit") {
        // Words after quit are ignored: "quit now" is still Quit.
        c.kind = Command::Quit;
    } else if (verb == "echo") {
        skipBlanks(rest);
        c.kind = Command::Echo;
        // Only leading blanks are dropped; inner and trailing ones stay in the text.
        c.text = rest;
    } else if (verb == "join" || verb == "leave") {
        std::optional<uint32_t> a = parseAddress(nextWord(rest));
        skipBlanks(rest);
        c.kind = !a || !rest.empty() ? Command::Unknown
                 : verb == "join"    ? Command::Join
                                     : Command::Leave;
        c.address = a.value_or(0);
    } else {
        c.kind = Command::Unknown;
    }
    return c;
}

}  // namespace korva
