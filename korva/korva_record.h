// korva's recording of the session on its host: the --record option and the record commands,
// and the recorder program korva runs while recording is on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// Takes "--record DIR" (or "--record=DIR") out of korva's arguments into dir. False when the
// option is given without a directory, or twice; problem then says which.
bool takeRecordOption(std::vector<std::string_view>& args, std::string& dir,
                      std::string* problem = nullptr);

// "record on", "record on DIR", "record off"; none when the line is no record command.
struct RecordCommand {
    enum Kind { On, Off, Malformed } kind = Malformed;
    std::string dir;  // for On; empty: the directory used last, or a new one
};
std::optional<RecordCommand> parseRecordCommand(std::string_view line);

// A new directory name for a recording begun at a wall-clock time: "recording-20261213-110502".
std::string defaultRecordingDir(std::time_t when);

// The recorder program while recording is on. Whatever it prints goes to korva's terminal.
class Recorder {
  public:
    using Say = std::function<void(const std::string&)>;
    Recorder(Say say, Say complain) : say_(std::move(say)), complain_(std::move(complain)) {}
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts the recorder on dir: installDir/rqrecord, else the one beside korva, else rqrecord
    // on the PATH. False, said why, when it cannot be started.
    bool start(const std::string& installDir, const std::string& dir);
    // Ends the recorder; the summary is said once it has ended (check, or finish).
    void stop();
    // Reaps an ended recorder and says how the recording went. True when it ended by itself,
    // while it was to record: recording is then off.
    bool check();
    // Ends the recorder and waits (a few seconds at most) to say the summary.
    void finish();

    bool recording() const { return pid_ > 0 && !stopping_; }
    const std::string& dir() const { return dir_; }

  private:
    void ended(int status);
    Say say_, complain_;
    pid_t pid_ = -1;
    bool stopping_ = false;
    std::string dir_;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace korva
