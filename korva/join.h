// The join, at both ends, as pure state machines: a line and the time in; lines to send, or the
// admission or refusal with its reason, out. No socket, clock, randomness or global inside: the
// caller reads and writes the connection, keeps the deadline and makes the challenges.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korva/join_lines.h"
#include "korva/join_policy.h"
#include "korva/member_table.h"
#include "lib/seal.h"

namespace korva {

// How long the coordinator waits for a connection's hello, and then for its proof; how long a
// joiner waits for each of the coordinator's answers.
constexpr std::chrono::seconds kHelloWait{3};
constexpr std::chrono::seconds kWelcomeWait{10};

// Why a line after the proofs is not taken: its tag does not check, so it was altered, injected,
// replayed or dropped on the way.
std::string uncheckedLine(std::string_view line);

// One connection to the coordination port, from its accept to its admission or its end:
//   hello (open or sealed, as the session is) -> PROVE, or REFUSED
//   proof -> SALT, or REFUSED and a failed join counted against its address
// An open hello in an open session, and a right proof in a sealed one, admit the host; the
// session's table then decides whether it gets a slot (WELCOME) or not (REFUSED).
class CoordinatorJoin {
  public:
    using Time = std::chrono::steady_clock::time_point;
    enum class Verdict {
        Wait,      // the connection owes a line, by deadline()
        Admit,     // the host is to be given a slot
        TurnAway,  // the connection is to be closed, after the lines to send
    };
    // What the coordinator says of a connection turned away. A failed join is counted against
    // the address (JoinAttempts::failed) and said each time; the others are said rate-limited.
    enum class Report {
        None,
        NotKorva,         // "turned away A: not a korva"
        NoHello,          // "turned away A: no hello"
        OtherMode,        // "refused A: <reason>": an open hello to a sealed session, or back
        TooManyFailures,  // "refused A: too many failed joins"
        FailedJoin,       // "refused A: <reason>", counted
    };
    struct Step {
        Verdict verdict = Verdict::Wait;
        std::vector<std::string> send;   // lines in order as they go out, without the line end
        std::optional<Channel> channel;  // admitted sealed: tags every later line both ways
        Report report = Report::None;
        std::string reason;  // of OtherMode and FailedJoin
    };

    // code: the canonical join code, empty in an open session; salt: the session key's; binding:
    // both addresses of the connection and this host's challenge for it, fresh; now: the accept.
    CoordinatorJoin(std::string code, const seal::Salt& salt, const seal::Binding& binding,
                    Time now);

    // A whole line from the connection. attempts: the failed joins so far, which may refuse a
    // sealed hello before anything is proved.
    Step line(std::string_view line, Time now, const JoinAttempts& attempts);
    // The connection ended, or its line grew too long, before the line it owed; saidAnything:
    // whether it sent any byte at all (a connection that closes without a byte, a korva checking
    // that the session is there or a scan of the port, is let go without a word).
    Step ended(bool saidAnything) const;
    // The connection owes its line past the deadline: turned away (Wait before).
    Step expired(Time now) const;

    Time deadline() const { return deadline_; }

  private:
    bool sealed() const { return !code_.empty(); }
    Step hello(std::string_view line, Time now, const JoinAttempts& attempts);
    Step proof(std::string_view line);

    std::string code_;
    seal::Salt salt_;
    seal::Binding binding_;
    Time deadline_;
    // Set once the hello is answered with the coordinator's proof: the joiner owes its own.
    bool proving_ = false;
};

// A joining host's side, from its hello to the welcome:
//   (sealed) PROVE -> PROOF; SALT -> the session key; WELCOME -> joined
//   (open)   WELCOME -> joined
// REFUSED at any step ends the join with the coordinator's reason; anything else unexpected ends
// it with what was wrong. Every line from SALT on must check under the channel of the proofs.
class JoinerJoin {
  public:
    using Time = std::chrono::steady_clock::time_point;
    enum class Verdict {
        Wait,    // waiting for the coordinator's next line, by deadline()
        Key,     // salt holds the session key's salt: keep the key, then wait on
        Joined,  // table holds the session's table with this host in it
        Failed,  // reason says why the join ended, in a line for the user
    };
    struct Step {
        Verdict verdict = Verdict::Wait;
        std::vector<std::string> send;  // lines in order as they go out, without the line end
        std::optional<seal::Salt> salt;
        std::optional<Table> table;
        std::string reason;
    };

    // code: the canonical join code, empty in an open session; binding: both addresses of the
    // connection and this host's challenge, fresh; host: the coordinator as the user named it;
    // now: when the hello goes out.
    JoinerJoin(std::string code, const seal::Binding& binding, std::string host, Time now);

    // The first line, this host's hello.
    std::string hello() const;
    // A whole line from the coordinator, as it came (tagged from SALT on).
    Step line(std::string_view line, Time now);
    // The connection ended, or the answer did not come by the deadline.
    Step ended() const;
    // The coordinator's line grew longer than kMaxLine.
    Step overlong() const;
    Time deadline() const { return deadline_; }
    // Once joined: the channel that checks the coordinator's later lines and tags this host's
    // (none in an open session).
    std::optional<Channel> takeChannel() { return std::move(channel_); }

  private:
    enum class Stage { Prove, Salt, Welcome, Done };
    bool sealed() const { return !code_.empty(); }
    Step failed(std::string reason);
    // The refusal in line, if it is one.
    std::optional<Step> refusal(std::string_view line);

    std::string code_;
    seal::Binding binding_;
    std::string host_;
    Time deadline_;
    Stage stage_;
    std::optional<Channel> channel_;
};

}  // namespace korva
