// What a host's korva does in a session whatever its role: the engine and the watch on its audio
// tool, the session key, recording, the commands typed on standard input, and the session loop
// that waits on every descriptor of the session and serves each through its owner.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korva/commands.h"
#include "korva/connection.h"
#include "korva/engine_channel.h"
#include "korva/key_directory.h"
#include "korva/korva_record.h"
#include "korva/member_table.h"
#include "korva/report.h"
#include "korva/tool_watch.h"
#include "lib/seal.h"

namespace korva {

// One descriptor the session loop waits on, and what serves it when poll reports it ready.
struct Watch {
    int fd;
    short events;
    std::function<void(short revents)> serve;
};

// A host's part in the session; the coordinator and a member fill in their roles.
class Session {
  public:
    // dir: the installation directory; code: the canonical join code of a sealed session, empty
    // for an open one.
    Session(std::string dir, uint16_t port, std::string code);
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Records the session from its start into dir.
    void recordFromStart(std::string dir) { recordDir_ = std::move(dir); }

    // Opens or joins the session, takes part until it ends for this host, and leaves it. The
    // exit status: 1 when the session ended for this host through an error, else 0.
    int run();

  protected:
    // Opens or joins; false when this host is not in the session (failed, or stopped).
    virtual bool start() = 0;
    // What start says when a stop came before it was done.
    virtual std::string stoppedBeforeStart() const = 0;
    // Takes the first news after the start; false when this host's part is over already.
    virtual bool begin() { return true; }
    // The role's descriptors for this pass of the loop.
    virtual void watch(std::vector<Watch>& watches) = 0;
    // The role's work after the descriptors were served: deadlines, peers to drop.
    virtual void afterPass() = 0;
    virtual Clock::time_point nextDeadline() const;
    // A join or leave typed on standard input.
    virtual void tableCommand(const Command& command, const std::string& line) = 0;
    // Leaves the session from whatever state korva is in.
    virtual void shutdown() = 0;

    bool sealed() const { return !code_.empty(); }
    void fail(const std::string& text);
    // Ends this host's part after this pass.
    void end() { running_ = false; }
    bool running() const { return running_; }
    // The session key from the code and the session's salt, in the file the engine's tools are
    // told of; false (failed) when it cannot be written.
    bool keepKey(const seal::Salt& salt);
    // Starts the engine and brings it to the table; false when it could not, or korva was
    // stopped before the engine had the table. A stop once the table went out is this host's
    // leave: the session has it, and the shutdown takes it out in order.
    bool startEngine();
    // The end of a session: recording stops and the engine quits.
    void finishRecording() { recorder_.finish(); }

    std::string dir_;
    uint16_t port_;
    std::string code_;           // canonical join code; empty in an open session
    KeyDirectory keyDirectory_;  // declared before the engine: removed after the engine has ended
    Engine engine_;
    std::optional<Table> table_;  // set once the session is opened or the welcome taken

  private:
    void loop();
    void readCommands();
    // A command typed on standard input; false to leave.
    bool command(const std::string& line);
    void record(const RecordCommand& r, const std::string& line);
    void lookAtTool();

    std::optional<ToolWatch> toolWatch_;  // set once the engine has the table
    Recorder recorder_{say, complain};
    std::string recordDir_;  // where recording goes on: the directory given last
    std::string input_;      // standard input not yet a whole command
    bool inputOpen_ = true, interactive_ = false, skipping_ = false;
    bool running_ = true;
    bool failed_ = false;  // the session ended for this host through an error
};

}  // namespace korva
