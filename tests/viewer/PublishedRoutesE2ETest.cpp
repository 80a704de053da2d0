// Every route a desktop publishes opens in the real application's viewer window. The
// host is the application's own host state (AgentState with its runtime and media on a
// private X server) signed in to an account of the fake cloud, so the entry the viewer
// finds is the one its publishToCloud() writes: the unified link, the direct pairing, the
// cloud's WebRTC pairing and its stream-relay pairing. Each case leaves one route
// working (the cloud refuses viewers on the others, the direct pairing names an address
// that answers nothing) and the window must show the host's picture through it; a host
// with a generated connection key makes the window ask for it once a route has reached
// it, a desktop that has gone away is said to be unreachable in one sentence without a
// key being asked for, and a host whose user must allow each viewer is said to be
// asking. Quitting the application while a window is still connecting ends cleanly under
// the sanitizers.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostScreen.hpp"
#include "PrivateBus.hpp"
#include "PublishedHost.hpp"
#include "StateTestSupport.hpp"
#include "ViewerApp.hpp"
#include "XvfbServer.hpp"
#include "cloud/CloudAPI.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "viewer/VurnViewerController.hpp"

namespace {

using namespace app_test;
using namespace viewer_e2e;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Route = CloudAPI::VurnHostEntry::Route;

constexpr int kDeskW = 1280, kDeskH = 720;
constexpr int kPatternX = 200, kPatternY = 150, kPatternW = 320, kPatternH = 180;
const std::string kDeskName = "e2e-desk";
// An address nothing answers (TEST-NET-1): the direct route goes nowhere.
const std::string kNowhere = "192.0.2.1";

class PublishedRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state_test::qtApp();
    auto host = XvfbServer::start({kDeskW, kDeskH, 24, {"-br"}});
    ASSERT_TRUE(host.has_value()) << host.error();
    hostServer_ = std::move(*host);
    auto app = XvfbServer::start({2600, 1100, 24, {}});
    ASSERT_TRUE(app.has_value()) << app.error();
    appServer_ = std::move(*app);
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    screen_ = std::make_unique<HostScreen>(hostServer_->display());
    screen_->showPattern(kPatternX, kPatternY, kPatternW, kPatternH);
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    // Requests still on the host's workers end before the clouds go.
    waitWithEvents([] { return false; }, 200ms);
    model_.reset();
    cloud_.reset();
    relay_.reset();
    screen_.reset();
  }

  // The account's cloud; viewers are refused on the endpoint kinds given.
  void makeCloud(std::vector<std::string> closedToViewers) {
    fake_cloud::Options o;
    o.closed_to_viewers = std::move(closedToViewers);
    cloud_ = std::make_unique<fake_cloud::FakeCloud>(o);
    model_ = std::make_unique<fake_cloud::CloudApiModel>(*cloud_);
    model_->addAccount("ada", "correct horse");
    // The token the cloud's WebSocket endpoints admit is the account's.
    token_ = o.token;
    model_->adoptToken(token_, "ada");
  }

  // Starts the host and waits until its published entry satisfies `complete`.
  void publish(PublishedHost::Settings s, const std::function<bool(const Json&)>& complete) {
    s.display = hostServer_->display();
    s.cloudBase = cloud_->base_url();
    s.username = "ada";
    s.token = token_;
    s.name = kDeskName;
    host_ = std::make_unique<PublishedHost>(std::move(s));
    auto failed = host_->start();
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(waitWithEvents(
        [&] {
          auto e = host_->entry(*model_);
          return e && complete(*e);
        },
        60s))
        << host_->entry(*model_).value_or(Json()).dump() << "\n"
        << host_->log() << requestLog();
    // Starting the service publishes more than once: the last entry counts.
    size_t writes = 0;
    auto settled = std::chrono::steady_clock::now();
    waitWithEvents(
        [&] {
          const size_t now = cloud_->requests_to("/v1/config/vurn_hosts").size();
          if (now != writes) writes = now, settled = std::chrono::steady_clock::now();
          return std::chrono::steady_clock::now() - settled > 3s;
        },
        60s);
    entry_ = host_->entry(*model_).value_or(Json());
    ASSERT_TRUE(complete(entry_)) << entry_.dump();
  }

  bool showing(const std::string& name, const std::string& role = "") { return viewer_->showing(name, role); }
  // Whether the window asks for a connection key now.
  bool asksForKey() {
    return !viewer_->atspi()
                .findShowing([](Atspi& a, const Atspi::Node& n) {
                  const std::string role = a.role(n);
                  return (role == "text" || role == "password text" || role == "entry") && a.name(n) == "Connection key";
                })
                .empty();
  }

  // The viewer window's picture as a test artifact (grey levels, NAME.pgm in the test's
  // temporary folder).
  void keep(unsigned long window, const std::string& name) {
    int w = 0, h = 0;
    const auto pixels = viewer_->x().grabLuminance(window, w, h);
    std::ofstream pgm(std::filesystem::path(::testing::TempDir()) / (name + ".pgm"), std::ios::binary);
    pgm << "P5\n" << w << " " << h << "\n255\n";
    pgm.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  }

  std::string shownTexts() { return viewer_ ? viewer_->shownTexts() : std::string(); }

  // The cloud's requests, for failure messages.
  std::string requestLog() const {
    std::string out = "cloud requests:\n";
    for (const auto& r : cloud_->requests()) out += "  " + r.method + " " + r.target + "\n";
    return out;
  }

  // The entry as the viewer's list reads it, and the attempts its window makes.
  std::vector<ViewerOpenRequest> attemptsAsListed() {
    CloudAPI api{cloud_->base_url(), token_};
    auto hosts = api.listVurnHosts();
    EXPECT_TRUE(hosts) << (hosts ? "" : hosts.error().description());
    if (!hosts) return {};
    for (const auto& h : *hosts)
      if (h.id == host_->id())
        return VurnViewerController::attemptsFor(h, cloud_->base_url(), token_, std::nullopt, "viewer", 1280, 800, 1);
    ADD_FAILURE() << "the desktop is not listed";
    return {};
  }

  // Opens the desktop in the viewer application.
  std::optional<unsigned long> openInViewer() {
    viewer_ = std::make_unique<ViewerApp>(appServer_->display(), bus_->address());
    auto started = viewer_->start(cloud_->base_url(), token_);
    EXPECT_FALSE(started) << *started;
    if (started) return std::nullopt;
    return viewer_->openDesktopBeside(kDeskName, 60s);
  }

  // The host's pattern shows in the window.
  ::testing::AssertionResult showsTheHost(unsigned long window, std::chrono::milliseconds limit) {
    PatternCheck pattern{kDeskW, kDeskH, {kPatternX, kPatternY, kPatternW, kPatternH}, {}, {}, {}};
    if (waitWithEvents([&] { return pattern.matches(viewer_->x(), window); }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << pattern.describe() << "\nviewer:\n"
                                         << viewer_->output() << "\nhost:\n"
                                         << host_->log();
  }

  state_test::TempHome hostHome_;  // first: the host's folders, before any thread starts
  std::unique_ptr<XvfbServer> hostServer_, appServer_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<HostScreen> screen_;
  std::unique_ptr<fake_cloud::FakeCloud> relay_;  // a self-hosted stream relay
  std::unique_ptr<fake_cloud::FakeCloud> cloud_;
  std::unique_ptr<fake_cloud::CloudApiModel> model_;
  std::string token_;
  std::unique_ptr<PublishedHost> host_;
  Json entry_;
  std::unique_ptr<ViewerApp> viewer_;
};

bool has(const Json& entry, const char* kind) {
  return entry.contains("pairings") && entry["pairings"].contains(kind);
}

TEST_F(PublishedRoutes, OnlyTheStreamRelayWorks) {
  // WebRTC's signalling is closed to viewers, the cloud makes no links, and the direct
  // pairing names an address nothing answers: the stream relay is the one way in.
  makeCloud({"ws"});
  cloud_->route("POST", "/v1/vurn/links",
                [](const fake_cloud::Request&) { return fake_cloud::Reply::json(500, {{"error", "links are down"}}); });
  PublishedHost::Settings s;
  s.advertiseHost = kNowhere;
  ASSERT_NO_FATAL_FAILURE(publish(s, [](const Json& e) {
    return has(e, "direct") && has(e, "relay") && has(e, "websocket") && !has(e, "unified");
  }));
  EXPECT_TRUE(entry_["pairings"]["websocket"].get<std::string>().starts_with("vurnpair:1:w:")) << entry_.dump();

  // The window gives the account's values to the cloud's two pairings and only to them.
  const auto attempts = attemptsAsListed();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].route, Route::direct);
  EXPECT_FALSE(attempts[0].cloudApiBase);
  EXPECT_FALSE(attempts[0].authToken);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(attempts[i].cloudApiBase, cloud_->base_url()) << attempts[i].pairing;
    EXPECT_EQ(attempts[i].authToken, token_) << attempts[i].pairing;
  }

  auto window = openInViewer();
  ASSERT_TRUE(window);
  EXPECT_TRUE(showsTheHost(*window, 120s));
  EXPECT_GE(cloud_->connections(host_->room(), "stream", "viewer"), 1);
}

TEST_F(PublishedRoutes, OnlyTheUnifiedLinkToTheHostsOwnRelayWorks) {
  // The host serves through a relay of its own as well; the cloud's relays are closed to
  // viewers and the direct pairing goes nowhere: only the unified link, which the cloud
  // resolves to that relay, reaches it.
  fake_cloud::Options relay;
  relay.relay_secret = "relay-secret-of-the-host-0123456789";
  relay_ = std::make_unique<fake_cloud::FakeCloud>(relay);
  makeCloud({"ws", "stream"});
  PublishedHost::Settings s;
  s.advertiseHost = kNowhere;
  s.relayURL = relay_->base_url();
  s.relaySecret = *relay.relay_secret;
  ASSERT_NO_FATAL_FAILURE(publish(s, [](const Json& e) {
    return has(e, "unified") && has(e, "direct") && has(e, "relay") && has(e, "websocket");
  }));
  EXPECT_TRUE(entry_["pairings"]["unified"].get<std::string>().starts_with("tessiklink://")) << entry_.dump();
  ASSERT_FALSE(model_->linkRequests().empty());
  const Json link = model_->linkRequests().back();
  EXPECT_EQ(link["relay_base"], relay_->base_url());
  EXPECT_EQ(link["transport"], "websocket");

  const auto attempts = attemptsAsListed();
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(attempts[0].route, Route::unified);
  EXPECT_EQ(attempts[0].cloudApiBase, cloud_->base_url());
  EXPECT_EQ(attempts[0].authToken, token_);
  EXPECT_FALSE(attempts[1].authToken);  // direct

  auto window = openInViewer();
  ASSERT_TRUE(window);
  EXPECT_TRUE(showsTheHost(*window, 120s));
  EXPECT_GE(relay_->connections(host_->room(), "stream", "viewer"), 1);
  EXPECT_EQ(cloud_->connections(host_->room(), "stream", "viewer"), 0);
}

TEST_F(PublishedRoutes, FirstCandidatesThatTimeOutGiveWayToALaterOne) {
  // The unified link's resolution never answers and the direct pairing goes nowhere: both
  // take their time limit; WebRTC's signalling is closed to viewers, and the stream relay
  // is the later route that works.
  makeCloud({"ws"});
  PublishedHost::Settings s;
  s.advertiseHost = kNowhere;
  ASSERT_NO_FATAL_FAILURE(publish(s, [](const Json& e) { return has(e, "unified") && has(e, "websocket"); }));
  const std::string unified = entry_["pairings"]["unified"];
  const std::string code = unified.substr(std::string("tessiklink://").size(), unified.find('#') - 13);
  cloud_->route("GET", "/v1/vurn/links/" + code, [](const fake_cloud::Request&) { return fake_cloud::Reply::hang(); });

  auto window = openInViewer();
  ASSERT_TRUE(window);
  EXPECT_TRUE(showsTheHost(*window, 120s));
  EXPECT_EQ(cloud_->requests_to("/v1/vurn/links/" + code).size(), 1u);
}

TEST_F(PublishedRoutes, AGeneratedKeyIsAskedForAndAWrongOneAskedAgain) {
  // The application's default: a generated key, in no published pairing.
  makeCloud({"ws"});
  PublishedHost::Settings s;
  s.separateKey = true;
  ASSERT_NO_FATAL_FAILURE(publish(s, [](const Json& e) { return has(e, "unified") && has(e, "direct"); }));
  const auto key = host_->connectionKey();
  ASSERT_TRUE(key && !key->empty());
  EXPECT_EQ(entry_.dump().find(*key), std::string::npos) << "the key is published";

  auto window = openInViewer();
  ASSERT_TRUE(window);
  auto& atspi = viewer_->atspi();
  auto keyField = [&] {
    std::optional<Atspi::Node> found;
    waitWithEvents(
        [&] {
          auto fields = atspi.findShowing([](Atspi& a, const Atspi::Node& n) {
            const std::string role = a.role(n);
            return (role == "text" || role == "password text" || role == "entry") && a.name(n) == "Connection key";
          });
          if (fields.empty()) return false;
          found = fields.front();
          return true;
        },
        90s);
    return found;
  };
  // Asked for (the field masks it: the window's own test checks that), once the first
  // route has reached the host: WebRTC is closed to viewers, so through the stream relay.
  auto field = keyField();
  ASSERT_TRUE(field) << "no key field\n" << viewer_->output() << shownTexts();
  ASSERT_TRUE(viewer_->waitForShowing("This desktop needs its connection key.", "", 10s));
  EXPECT_GE(cloud_->connections(host_->room(), "stream", "viewer"), 1) << "asked before a route reached the host";
  EXPECT_FALSE(showing("The key was not accepted.")) << "no key was given yet";

  // A wrong key: asked again, saying that it was not accepted.
  ASSERT_TRUE(atspi.setText(*field, "not-the-key"));
  auto connect = viewer_->waitForShowing("Connect with This Key", "push button", 10s);
  ASSERT_TRUE(connect);
  ASSERT_TRUE(atspi.press(*connect));
  EXPECT_TRUE(waitWithEvents([&] { return showing("The key was not accepted."); }, 90s))
      << "no refusal shown\n"
      << viewer_->output() << "\nhost:\n"
      << host_->log() << shownTexts();
  keep(*window, "viewer-key-not-accepted");
  field = keyField();
  ASSERT_TRUE(field);

  // The right key shows the picture.
  ASSERT_TRUE(atspi.setText(*field, *key));
  connect = viewer_->waitForShowing("Connect with This Key", "push button", 10s);
  ASSERT_TRUE(connect);
  ASSERT_TRUE(atspi.press(*connect));
  EXPECT_TRUE(showsTheHost(*window, 120s));
  EXPECT_TRUE(waitWithEvents([&] { return host_->viewerConnected(); }, 30s));

  // The key stays in the window only.
  viewer_->process().signal(SIGTERM);
  EXPECT_EQ(viewer_->process().wait(30s), std::optional<int>(0)) << viewer_->output();
  EXPECT_EQ(viewer_->home().readSettings().find(*key), std::string::npos);
  EXPECT_EQ(viewer_->output().find(*key), std::string::npos);
}

// Only the stream relay reaches the host (WebRTC is closed to viewers, the direct pairing
// goes nowhere), whose key is generated: the window asks for it once the host has refused
// the empty key; a wrong key seals frames the host cannot read, so nothing answers it, and
// the window asks again, saying so; the right key shows the picture.
TEST_F(PublishedRoutes, AWrongKeyThroughTheStreamRelayIsSaidToGetNoAnswer) {
  makeCloud({"ws"});
  PublishedHost::Settings s;
  s.separateKey = true;
  s.advertiseHost = kNowhere;
  ASSERT_NO_FATAL_FAILURE(publish(s, [](const Json& e) { return has(e, "unified") && has(e, "websocket"); }));
  const auto key = host_->connectionKey();
  ASSERT_TRUE(key && !key->empty());
  auto window = openInViewer();
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitWithEvents([&] { return asksForKey(); }, 90s)) << viewer_->output() << shownTexts();
  auto& atspi = viewer_->atspi();
  auto enter = [&](const std::string& text) {
    auto fields = atspi.findShowing([](Atspi& a, const Atspi::Node& n) {
      const std::string role = a.role(n);
      return (role == "text" || role == "password text" || role == "entry") && a.name(n) == "Connection key";
    });
    ASSERT_FALSE(fields.empty());
    ASSERT_TRUE(atspi.setText(fields.front(), text));
    auto connect = viewer_->waitForShowing("Connect with This Key", "push button", 10s);
    ASSERT_TRUE(connect);
    ASSERT_TRUE(atspi.press(*connect));
  };
  ASSERT_NO_FATAL_FAILURE(enter("not-the-key"));
  const std::string unanswered = "No answer came from the remote computer with this key — it may not be the right one.";
  EXPECT_TRUE(waitWithEvents([&] { return showing(unanswered) && asksForKey(); }, 120s))
      << viewer_->output() << shownTexts();
  EXPECT_FALSE(showing("Couldn't reach the remote computer — it may be turned off, offline, or no longer accepting "
                       "remote connections."));
  keep(*window, "viewer-key-unanswered");
  ASSERT_NO_FATAL_FAILURE(enter(*key));
  EXPECT_TRUE(showsTheHost(*window, 120s));
}

// The desktop is listed but has gone away (its service stopped; its host uses a generated
// key, as the application does by default): no route reaches it, so no key is asked
// for; the window says so in one sentence, and the routes' failures are behind "Show
// details".
TEST_F(PublishedRoutes, ADesktopThatHasGoneAwayIsNotAskedForAKey) {
  makeCloud({});
  PublishedHost::Settings s;
  s.separateKey = true;
  ASSERT_NO_FATAL_FAILURE(publish(s, [](const Json& e) { return has(e, "unified") && has(e, "direct"); }));
  host_->stop();
  ASSERT_TRUE(waitWithEvents([&] { return !cloud_->connected(host_->room(), "stream", "agent"); }, 30s));

  auto window = openInViewer();
  ASSERT_TRUE(window);
  const std::string gone =
      "Couldn't reach the remote computer — it may be turned off, offline, or no longer accepting remote connections.";
  bool askedForKey = false;
  EXPECT_TRUE(waitWithEvents(
      [&] {
        askedForKey = askedForKey || asksForKey();
        return showing(gone);
      },
      120s))
      << viewer_->output() << shownTexts();
  EXPECT_FALSE(askedForKey || asksForKey()) << "a key was asked for";
  // One sentence; the routes behind the details button, each by its name.
  auto details = viewer_->waitForShowing("Show details", "push button", 10s);
  ASSERT_TRUE(details) << shownTexts();
  ASSERT_TRUE(viewer_->atspi().press(*details));
  EXPECT_TRUE(waitWithEvents(
      [&] {
        return !viewer_->atspi()
                    .findShowing([](Atspi& a, const Atspi::Node& n) {
                      const std::string t = a.name(n);
                      return t.starts_with("Short link: ") && t.find("\nDirect: ") != std::string::npos;
                    })
                    .empty();
      },
      10s))
      << shownTexts();
  EXPECT_TRUE(viewer_->waitForShowing("Hide details", "push button", 10s)) << shownTexts();
  keep(*window, "viewer-gone-details");
}

// The host asks its user to allow each viewer: the window says that it is asking (and
// not that no frames come), and shows the picture once the user allows it.
TEST_F(PublishedRoutes, AHostThatAsksItsUserIsSaidToBeAsking) {
  makeCloud({"ws"});
  PublishedHost::Settings s;
  s.requireApproval = true;
  ASSERT_NO_FATAL_FAILURE(publish(s, [](const Json& e) { return has(e, "unified") && has(e, "direct"); }));
  auto window = openInViewer();
  ASSERT_TRUE(window);
  const std::string asking = "The remote computer has been asked to allow this connection — waiting for an answer…";
  ASSERT_TRUE(waitWithEvents([&] { return showing(asking) && host_->approvalQuestions() == 1; }, 120s))
      << viewer_->output() << shownTexts() << "\nhost:\n" << host_->log();
  // Longer than the wait for the silent-stream notice (15 polls of 200 ms).
  waitWithEvents([] { return false; }, 5s);
  EXPECT_TRUE(showing(asking)) << shownTexts();
  keep(*window, "viewer-asking");
  host_->answerApproval(true);
  EXPECT_TRUE(showsTheHost(*window, 120s));
  EXPECT_FALSE(showing(asking)) << shownTexts();
}

// The application quits while its viewer window is still trying a route whose cloud
// never answers: the attempt is ended, not waited for (its limit is 30 s) and not left
// running into the exit, and the sanitizers find nothing.
TEST_F(PublishedRoutes, QuittingWhileAWindowConnectsEndsTheAttempt) {
  makeCloud({});
  model_->setDocument(
      "vurn_hosts",
      Json::array({Json{{"host", {{"id", "6E2E0DE5-0000-4000-8000-0000000000B2"}, {"name", kDeskName}, {"endpoint", "x"}}},
                        {"pairing", "tessiklink://hang1234"}}}),
      1);
  cloud_->route("GET", "/v1/vurn/links/hang1234", [](const fake_cloud::Request&) { return fake_cloud::Reply::hang(); });
  auto window = openInViewer();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eventually([&] { return !cloud_->requests_to("/v1/vurn/links/hang1234").empty(); }, 30s));
  const auto quit = std::chrono::steady_clock::now();
  viewer_->process().signal(SIGTERM);
  const auto status = viewer_->process().wait(60s);
  const auto took = std::chrono::steady_clock::now() - quit;
  EXPECT_EQ(status, std::optional<int>(0)) << viewer_->output();
  EXPECT_LT(took, 25s) << "the quit waited for the attempt's time limit";
  EXPECT_EQ(viewer_->output().find("Sanitizer"), std::string::npos) << viewer_->output();
}

}  // namespace
