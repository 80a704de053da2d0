#pragma once
// The share-link rig shared by the end-to-end programs: a host state on loopback
// (service on, relay offered, signed in to the fake cloud as "ada"), the fake cloud as
// cloud API and room with the accounts bob and carol, and the share sheet.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>

#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "relay_host.hpp"
#include "share/ShareManagerSheet.hpp"
#include "share/VurnBookingSheet.hpp"
#include "ui/Localization.hpp"
#include "vurn_client/links.hpp"
#include "vurn_proto/pairing.hpp"
#include "vurn_viewer.h"

namespace share_e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using state_test::waitUntil;

class MemoryClipboard final : public Clipboard {
 public:
  void setText(const QString& t) override { text_ = t; }
  QString text() const override { return text_; }

 private:
  QString text_;
};

// A clock the test moves: the fake cloud and the booking sheet read it.
class MovableClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now() + offset.load(); }
  std::atomic<std::chrono::seconds> offset{0s};
};

struct Guest {
  VurnViewerSession* handle = nullptr;
  std::string error;
  ~Guest() {
    if (handle) vurn_viewer_close(handle);
  }
};

// The time limit is generous: a busy machine may take long to set up a peer connection.
inline std::unique_ptr<Guest> redeem(const std::string& link, const std::string& base, const char* token, const char* name,
                                     uint32_t timeoutSecs = 60) {
  auto g = std::make_unique<Guest>();
  auto r = vurn_viewer_open(link.c_str(), name, 1280, 720, timeoutSecs, base.c_str(), token, nullptr, 1.0f);
  g->handle = r.handle;
  g->error = relay_test::take_text(r.error_message);
  return g;
}

inline fake_cloud::Options cloudOptions() {
  fake_cloud::Options o;
  o.token = "host-token";
  o.extra_tokens = {"bob-token", "carol-token"};
  return o;
}

// Base: the GoogleTest fixture below it (a suite with its own X screen, for one).
template <class Base = ::testing::Test>
class ShareE2ERig : public Base {
 protected:
  static void SetUpTestSuite() { relay_test::pin_ice_to_loopback(); }

  ShareE2ERig() : cloud_(cloudOptions()), model_(cloud_) {
    qtTestApp();
    setCurrentAgentLang(std::nullopt);
    model_.addAccount("ada", "pw");
    model_.addAccount("bob", "pw");
    model_.addAccount("carol", "pw");
    model_.adoptToken("host-token", "ada");
    model_.adoptToken("bob-token", "bob");
    model_.adoptToken("carol-token", "carol");
    // Every account of the model may ask for ICE servers (the built-in route knows only
    // the host's token).
    cloud_.route("POST", "/v1/vurn/ice-config", [this](const fake_cloud::Request& r) {
      const std::string bearer = r.authorization.starts_with("Bearer ") ? r.authorization.substr(7) : "";
      if (!model_.tokenValid(bearer)) return fake_cloud::Reply::json(401, {{"error", "unauthorized"}});
      return fake_cloud::Reply::json(200, {{"ice_servers", Json::array()}});
    });
    model_.setClock([this] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    });
  }
  void SetUp() override {
    rig_.defaults->set("cfBase", QString::fromStdString(cloud_.base_url()));
    rig_.defaults->set("cfToken", QStringLiteral("host-token"));
    rig_.defaults->set("cloudToken", QStringLiteral("host-token"));
    rig_.defaults->set("cloudUsername", QStringLiteral("ada"));
    rig_.defaults->set("offerDirect", false);
    rig_.defaults->set("offerRelay", true);
    rig_.defaults->set("offerRelayUserSet", true);
    auto services = rig_.services();
    services.integration = std::make_shared<AgentIntegration>();
    services.hostName = [] { return QStringLiteral("Studio"); };
    services.revokePollInterval = 60s;
    addMedia(services);
    state_ = std::make_unique<AgentState>(services);
    state_->saveServiceConfig(0, "127.0.0.1");
    state_->setServiceEnabled(true);
    ASSERT_TRUE(std::holds_alternative<AgentStatus::Listening>(state_->status()));
    // The room is known and the host's link (with its share secret) is published.
    ASSERT_TRUE(waitUntil([&] { return state_->shareRoom() && model_.shareSecret(state_->shareRoom()->toStdString()); },
                          30s));
    room_ = state_->shareRoom()->toStdString();
    ASSERT_TRUE(waitUntil([&] { return cloud_.connected(room_, "ws", "agent"); }, 20s));
  }
  void TearDown() override {
    sheet_.reset();
    state_.reset();
    QThreadPool::globalInstance()->waitForDone(30000);
  }

  ShareManagerSheet& openSheet() {
    ShareManagerSheet::Services s;
    s.clipboard = clipboard_;
    s.clock = clock_;
    s.hostName = [] { return QStringLiteral("Studio"); };
    sheet_ = std::make_unique<ShareManagerSheet>(*state_, s);
    QSignalSpy spy(sheet_.get(), &ShareManagerSheet::requestFinished);
    sheet_->show();
    EXPECT_TRUE(waitUntil([&] { return spy.count() >= 1; }, 20s));
    return *sheet_;
  }
  // Creates a share with the form as `edit` leaves it; its "tessikshare://" link.
  std::string createShare(const std::function<void(ShareTexts::ShareForm&)>& edit) {
    auto& s = *sheet_;
    s.setMode(ShareManagerSheet::Mode::create);
    s.form() = ShareTexts::ShareForm{};
    edit(s.form());
    QSignalSpy spy(&s, &ShareManagerSheet::requestFinished);
    s.create();
    EXPECT_TRUE(waitUntil([&] { return spy.count() >= 1; }, 20s));
    EXPECT_EQ(s.mode(), ShareManagerSheet::Mode::created) << s.errorText().value_or("").toStdString();
    if (!s.createdShare()) return {};
    // The created view's link, as a guest would paste it.
    const auto code = CloudAPI::shareCode(s.webLink(*s.createdShare()).toStdString());
    EXPECT_TRUE(code);
    s.setMode(ShareManagerSheet::Mode::list);
    return "tessikshare://" + code.value_or("");
  }
  std::string base() const { return cloud_.base_url(); }
  // The host's media side (capture, input); none by default.
  virtual void addMedia(AgentState::Services&) {}

  state_test::TempHome home_;
  state_test::StateRig rig_;
  fake_cloud::FakeCloud cloud_;
  fake_cloud::CloudApiModel model_;
  std::shared_ptr<MovableClock> clock_ = std::make_shared<MovableClock>();
  std::shared_ptr<MemoryClipboard> clipboard_ = std::make_shared<MemoryClipboard>();
  std::unique_ptr<AgentState> state_;
  std::unique_ptr<ShareManagerSheet> sheet_;
  std::string room_;
};

using ShareE2E = ShareE2ERig<>;

}  // namespace share_e2e
