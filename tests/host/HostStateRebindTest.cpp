// The agent start while the listen port is taken: ten rebind retries half a second
// apart, then the port-in-use status; a port freed meanwhile is taken, switching the
// service off ends the retries, and switching it on again tries afresh. The real runtime
// on loopback, no media.
#include <gtest/gtest.h>

#include "HeldUdpPort.hpp"
#include "StateTestSupport.hpp"
#include "ui/Localization.hpp"

namespace {
using namespace std::chrono_literals;
using state_test::StateRig;
using state_test::TempHome;
using state_test::waitUntil;

class HostStateRebind : public ::testing::Test {
 protected:
  void SetUp() override {
    setCurrentAgentLang(std::nullopt);
    rig_.defaults->set("offerDirect", false);
    rig_.defaults->set("offerRelay", true);
    rig_.defaults->set("listenPort", int(held_.port()));
    // Each retry's time is noted with its log line.
    auto services = rig_.services();
    services.log = [this](const QString& line) {
      rig_.logLines.push_back(line.toStdString());
      if (line.contains("rebind retry")) retryTimes_.push_back(std::chrono::steady_clock::now());
    };
    state_ = std::make_unique<AgentState>(services);
    ASSERT_EQ(state_->listenPort(), held_.port());
  }
  int retries() const { return static_cast<int>(retryTimes_.size()); }

  TempHome home_;
  StateRig rig_;
  HeldUdpPort held_;
  std::vector<std::chrono::steady_clock::time_point> retryTimes_;
  std::unique_ptr<AgentState> state_;
};

TEST_F(HostStateRebind, TenRetriesHalfASecondApartThenThePortInUseText) {
  state_->setServiceEnabled(true);
  EXPECT_EQ(retries(), 1);
  EXPECT_EQ(state_->status(), AgentState::Status(AgentStatus::Stopped{}));  // unchanged while retrying
  ASSERT_TRUE(waitUntil([&] { return std::holds_alternative<AgentStatus::Failed>(state_->status()); }, 60s));
  ASSERT_EQ(retries(), 10);
  for (int i = 1; i < 10; ++i) EXPECT_GE(retryTimes_[i] - retryTimes_[i - 1], 500ms) << i;
  const QString port = QString::number(held_.port());
  EXPECT_TRUE(rig_.logged("brol-vurn: listen port " + port.toStdString() + " in use, rebind retry 10/10"));
  EXPECT_TRUE(rig_.logged("brol-vurn: listen port " + port.toStdString() +
                          " still in use after 10 rebind retries — giving up"));
  EXPECT_EQ(state_->status(),
            AgentState::Status(AgentStatus::Failed{QStringLiteral("监听端口 ") + port +
                                                   QStringLiteral(" 已被占用（可能是后台代理或其他程序仍在使用）。请稍后重试，或在「直连配置」里更换端口。")}));
  EXPECT_EQ(state_->startRetries(), 0);
  state_test::pump(1500ms);
  EXPECT_EQ(retries(), 10);
}

TEST_F(HostStateRebind, APortFreedDuringTheRetriesIsTaken) {
  state_->setServiceEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return retries() == 3; }, 20s));
  held_.release();
  ASSERT_TRUE(waitUntil([&] { return std::holds_alternative<AgentStatus::Listening>(state_->status()); }, 20s));
  EXPECT_EQ(std::get<AgentStatus::Listening>(state_->status()).port, held_.port());
  EXPECT_EQ(state_->startRetries(), 0);
  EXPECT_LE(retries(), 4);
}

TEST_F(HostStateRebind, SwitchingTheServiceOffEndsTheRetries) {
  state_->setServiceEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return retries() == 2; }, 20s));
  state_->setServiceEnabled(false);
  const int seen = retries();
  state_test::pump(2500ms);
  EXPECT_EQ(retries(), seen);
  EXPECT_EQ(state_->status(), AgentState::Status(AgentStatus::Stopped{}));
  EXPECT_EQ(state_->core(), nullptr);
}

// Switched on again after the failure: ten new retries, and the port, free by now, is
// taken. Switched off and on in the middle of a series: one series, counted from one.
TEST_F(HostStateRebind, SwitchingOnAgainTriesAfresh) {
  state_->setServiceEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return std::holds_alternative<AgentStatus::Failed>(state_->status()); }, 60s));
  state_->setServiceEnabled(false);
  EXPECT_EQ(state_->status(), AgentState::Status(AgentStatus::Stopped{}));
  retryTimes_.clear();
  state_->setServiceEnabled(true);
  EXPECT_EQ(state_->startRetries(), 1);
  ASSERT_TRUE(waitUntil([&] { return retries() == 3; }, 20s));
  state_->setServiceEnabled(false);
  state_->setServiceEnabled(true);
  EXPECT_EQ(state_->startRetries(), 1);
  const int seen = retries();
  state_test::pump(1200ms);
  EXPECT_LE(retries() - seen, 3) << "two series of retries run side by side";
  EXPECT_LE(state_->startRetries(), 4);
  held_.release();
  ASSERT_TRUE(waitUntil([&] { return std::holds_alternative<AgentStatus::Listening>(state_->status()); }, 20s));
  EXPECT_EQ(std::get<AgentStatus::Listening>(state_->status()).port, held_.port());
}
}  // namespace
