// What a host's korva does in a session whatever its role, and the session loop.
#include "korva/session.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/event.h"
#include "common/stop_signal.h"
#include "korva/lines.h"
#include "korva/text.h"
#include "korva/tool_process.h"

namespace korva {

using namespace std::chrono_literals;

Session::Session(std::string dir, uint16_t port, std::string code)
    : dir_(std::move(dir)), port_(port), code_(std::move(code)) {}

int Session::run() {
    if (start())
        loop();
    else if (!failed_ && stopRequested)
        fail(stoppedBeforeStart());
    shutdown();
    return failed_ ? 1 : 0;
}

void Session::fail(const std::string& text) {
    complain(text);
    failed_ = true;
}

bool Session::keepKey(const seal::Salt& salt) {
    Result<void> written = keyDirectory_.write(keyBases(), seal::sessionKey(code_, salt).bytes);
    if (!written) {
        fail(written.reason());
        return false;
    }
    setenv("ZEF_KEY_FILE", keyDirectory_.path().c_str(), 1);
    return true;
}

bool Session::startEngine() {
    Result<void> started = engine_.start(dir_);
    if (started && engine_.running()) started = engine_.bringUp(*table_);
    if (!started) fail(started.reason());
    if (!started || !engine_.running()) return false;
    toolWatch_.emplace(Clock::now());
    return true;
}

Clock::time_point Session::nextDeadline() const {
    auto next = engine_.nextDeadline();
    if (toolWatch_) next = std::min(next, toolWatch_->nextLook());
    return next;
}

void Session::loop() {
    // Commands come from standard input while it is open. Where it is not a terminal (korva
    // started in the background, or from a script), its end does not end the session: SIGINT,
    // SIGTERM or the session's end do.
    interactive_ = isatty(0);
    if (!recordDir_.empty() && !stopRequested) record({RecordCommand::On, recordDir_}, "");
    if (!begin()) end();
    while (running_ && !stopRequested) {
        // Every descriptor with its owner, for this pass. Serving one may add peers; they are
        // watched from the next pass on.
        std::vector<Watch> watches;
        // The stop pipe only wakes the wait: the stop itself is the flag.
        watches.push_back({stopPipe[0], POLLIN, [](short) {}});
        watches.push_back(
            {engine_.channel(), engine_.events(), [this](short r) { engine_.serve(r); }});
        watches.push_back(
            {inputOpen_ && !engine_.busy() ? 0 : -1, POLLIN, [this](short) { readCommands(); }});
        watch(watches);
        std::vector<pollfd> fds;
        for (const Watch& w : watches) fds.push_back({w.fd, w.events, 0});
        if (poll(fds.data(), fds.size(), msUntil(nextDeadline(), 500ms)) < 0)
            for (pollfd& p : fds) p.revents = 0;
        if (stopRequested) break;
        for (std::size_t i = 0; i < watches.size(); ++i)
            if (fds[i].revents) watches[i].serve(fds[i].revents);
        afterPass();
        engine_.check();
        if (toolWatch_ && Clock::now() >= toolWatch_->nextLook() && engine_.health()) lookAtTool();
        if (recorder_.check()) engine_.event(framework::recordEvent(false));
        if (!engine_.health() && running_) {
            fail(engine_.health().reason());
            end();
        }
    }
}

// Standard input: commands, one per line. A line too long is dropped up to its end.
void Session::readCommands() {
    bool open = readAppend(0, input_);
    bool staying = true;
    for (;;) {
        if (skipping_) {
            auto end = input_.find('\n');
            input_.erase(0, end == std::string::npos ? input_.size() : end + 1);
            if (end == std::string::npos) break;
            skipping_ = false;
        }
        if (overlong(input_)) {
            complain("not understood: a command longer than " + std::to_string(kMaxLine) +
                     " bytes");
            skipping_ = true;
            continue;
        }
        std::optional<std::string> l = takeLine(input_);
        if (!l) break;
        staying = staying && command(*l);
    }
    if (!open) {
        inputOpen_ = false;
        if (interactive_) staying = false;
    }
    if (!staying) end();
}

bool Session::command(const std::string& line) {
    if (auto r = parseRecordCommand(line)) {
        record(*r, line);
        return true;
    }
    Command c = parseCommand(line);
    switch (c.kind) {
        case Command::Nothing:
            return true;
        case Command::Quit:
            return false;
        case Command::Echo:
            engine_.echo(c.text);
            return true;
        case Command::Join:
        case Command::Leave:
            tableCommand(c, line);
            return true;
        case Command::Unknown:
            break;
    }
    complain("not understood: " + printable(line));
    return true;
}

// A look at the audio tool, the engine's child: korva says once, plainly, that it did not start
// or that it has ended, since the host then stays in the session without it.
void Session::lookAtTool() {
    switch (toolWatch_->looked(Clock::now(), findTool(engine_.pid(), toolWatch_->seen()))) {
        case ToolWatch::News::None:
            break;
        case ToolWatch::News::DidNotStart:
            complain(
                "the audio tool on this host did not start (see its message above); this host "
                "is in the session, but nobody hears it and it hears nobody");
            break;
        case ToolWatch::News::Ended:
            complain(
                "the audio tool on this host has ended; this host is still in the session, but "
                "nobody hears it and it hears nobody (quit leaves the session)");
            break;
    }
}

// Recording on this host: the recorder starts first, so that it hears the first copies the
// engine's tools make once their feed is on.
void Session::record(const RecordCommand& r, const std::string& line) {
    if (r.kind == RecordCommand::Malformed) {
        complain("not understood: " + printable(line) + " (record on [DIR], or record off)");
    } else if (r.kind == RecordCommand::Off) {
        if (!recorder_.recording()) return complain("not recording");
        engine_.event(framework::recordEvent(false));
        recorder_.stop();
    } else if (recorder_.recording()) {
        complain("already recording into " + recorder_.dir());
    } else {
        if (!r.dir.empty())
            recordDir_ = r.dir;
        else if (recordDir_.empty())
            recordDir_ = defaultRecordingDir(std::time(nullptr));
        if (recorder_.start(dir_, recordDir_)) engine_.event(framework::recordEvent(true));
    }
}

}  // namespace korva
