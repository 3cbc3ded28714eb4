// The host that opens the session and coordinates it: it listens for other hosts' korvas, takes
// them through the join, keeps the one ordered member table and tells every host of each join and
// leave in the same order.
#pragma once

#include <string>
#include <vector>

#include "korva/join.h"
#include "korva/join_policy.h"
#include "korva/session.h"

namespace korva {

class Coordinator : public Session {
  public:
    // made: korva made the join code, so it is shown to be read out.
    Coordinator(std::string dir, uint16_t port, std::string code, bool made);

  private:
    bool start() override;
    std::string stoppedBeforeStart() const override;
    void watch(std::vector<Watch>& watches) override;
    void afterPass() override;
    Clock::time_point nextDeadline() const override;
    void tableCommand(const Command& command, const std::string& line) override;
    void shutdown() override;

    // A connection to the coordination port waits, without holding up the session, for its
    // hello (and, sealed, its proof); one that says something else, or nothing within a few
    // seconds, is turned away.
    struct Pending {
        Link link;
        CoordinatorJoin join;
        bool settled = false;  // admitted or turned away: no longer waiting
    };

    void acceptHosts();
    bool greet(Pending& p);
    bool settle(Pending& p, CoordinatorJoin::Step step);
    void report(uint32_t address, const CoordinatorJoin::Step& step);
    void limitPending();
    void expirePending();
    void admit(Link link);
    void serveHost(std::size_t i, short revents);
    static void readHostLines(Link& h);
    void dropTroubledHosts();
    void announceJoin(uint32_t address, int slot);
    void announceLeave(uint32_t address, int slot);

    bool madeCode_ = false;
    seal::Salt salt_{};  // the coordinator's value for this session's key
    JoinAttempts attempts_;
    // Connections turned away before they proved anything are said at most once a second per
    // kind, with the count since: a flood of connections must not flood the log.
    ThrottledReport crowdReport_, failuresReport_, notKorvaReport_, noHelloReport_,
        otherModeReport_;
    int listener_ = -1;
    std::vector<Link> hosts_;
    std::vector<Pending> pending_;
};

}  // namespace korva
