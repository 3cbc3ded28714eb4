// Where a sealed session's join code comes from: --code-file, KORVA_CODE, a prompt on the
// terminal, or made afresh; and whether korva takes it.
#pragma once

#include <string>

#include "common/result.h"
#include "korva/options.h"

namespace korva {

// The join code korva holds a session with.
struct JoinCode {
    std::string code;   // canonical
    bool made = false;  // made by korva: to be shown
};

// The terminal korva prompts on; -1 when it has none.
int openTerminal();

// Whether the join code is to be typed at a prompt.
bool codeFromPrompt(const Options& options);

// The join code: from --code-file, else KORVA_CODE, else (joining) typed at a prompt on the
// terminal tty without echo, else (opening) made afresh. KORVA_CODE is taken out of the
// environment, so that the engine and its tools do not carry it. tty: the terminal to prompt on
// when the code comes from there, -1 when there is none.
Result<JoinCode> obtainCode(const Options& options, int tty);

}  // namespace korva
