// A host that joins the session of another: it connects to the coordinator, goes through the
// join, and then follows the coordinator's table until it leaves or the session ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korva/join.h"
#include "korva/session.h"

namespace korva {

class Member : public Session {
  public:
    // coordinator: the host whose session to join, as the user named it.
    Member(std::string dir, uint16_t port, std::string coordinator, std::string code);

  private:
    bool start() override;
    std::string stoppedBeforeStart() const override;
    bool begin() override;
    void watch(std::vector<Watch>& watches) override;
    void afterPass() override;
    Clock::time_point nextDeadline() const override;
    void tableCommand(const Command& command, const std::string& line) override;
    void shutdown() override;

    Result<void> connectToCoordinator();
    // The join's next step: the coordinator's next line within the join's deadline, or the
    // join's end when none comes; none when stopped.
    std::optional<JoinerJoin::Step> nextStep(JoinerJoin& join);
    void fromCoordinatorLink(short revents);
    // The coordinator's later lines, each checked; false when this host's part is over.
    bool takeCoordinatorLines();
    std::optional<std::string> opened(const std::string& line);
    bool fromCoordinator(const std::string& line);

    std::string coordinatorHost_;
    uint32_t self_ = 0;  // this host's address on the connection to the coordinator
    Link coordinator_;
};

}  // namespace korva
