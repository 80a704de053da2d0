// The cloud client over https against the fake cloud: status rules, requests as sent,
// the operations, the desktop list's optimistic edits, refused bases and certificates,
// and the update check.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <thread>

#include "cloud/CloudAPI.hpp"
#include "cloud/UpdateChecker.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Localization.hpp"

namespace {

using Json = nlohmann::json;
using fake_cloud::Reply;
namespace http = brolvane::common::http;

class CloudClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::set_trusted_ca_file(fake_cloud::FakeCloud::ca_file()); }

  CloudClientTest() : cloud_(tlsOptions()), model_(cloud_) {
    model_.addAccount("alice", "pw", "alice@example.test");
    token_ = model_.issueToken("alice");
  }
  static fake_cloud::Options tlsOptions() {
    fake_cloud::Options o;
    o.tls = true;
    return o;
  }
  CloudAPI api(std::optional<std::string> token) const { return CloudAPI{cloud_.base_url(), std::move(token)}; }
  CloudAPI signedIn() const { return api(token_); }

  fake_cloud::FakeCloud cloud_;
  fake_cloud::CloudApiModel model_;
  std::string token_;
};

// Every operation's status rule, one table: what each status gives.
TEST_F(CloudClientTest, StatusRulesOfEveryOperation) {
  enum Rule { any2xx, only200, ok200or201 };
  struct Op {
    std::string method, path;
    Rule rule;
    // Runs the operation; the error text, or "" on success.
    std::function<std::string(const CloudAPI&)> run;
    // A body that a successful reply must carry.
    std::string okBody = "{}";
  };
  auto text = [](const auto& r) { return r ? std::string() : r.error().description(); };
  const auto t0 = CloudAPI::Time(std::chrono::seconds(1'700'000'000));
  model_.addShare("alice", Json{{"code", "SHARECODE00000000"}, {"tessikshare", "tessikshare://SHARECODE00000000"}, {"room", "r"}});
  const std::string booking = R"({"id":1,"start_at":"2024-03-01T12:00:00Z","end_at":"2024-03-01T13:00:00Z"})";
  std::vector<Op> ops = {
      {"POST", "/v1/login", ok200or201, [&](const CloudAPI& a) { return text(a.login("alice", "pw")); }, R"({"token":"t"})"},
      {"POST", "/v1/accounts", ok200or201, [&](const CloudAPI& a) { return text(a.registerAccount("bob", "pw", std::nullopt)); }},
      {"GET", "/v1/me", only200, [&](const CloudAPI& a) { return text(a.me()); }},
      {"GET", "/v1/turn-key", only200, [&](const CloudAPI& a) { return text(a.getTurnKey()); }},
      {"PUT", "/v1/turn-key", any2xx, [&](const CloudAPI& a) { return text(a.putTurnKey("k", "t")); }},
      {"POST", "/v1/password", any2xx, [&](const CloudAPI& a) { return text(a.changePassword("pw", "pw2")); }},
      {"PUT", "/v1/email", any2xx, [&](const CloudAPI& a) { return text(a.setEmail("a@b")); }},
      {"GET", "/v1/verify-email", any2xx, [&](const CloudAPI& a) { return text(a.verifyEmail("c")); }},
      {"POST", "/v1/password/forgot", any2xx, [&](const CloudAPI& a) { return text(a.forgotPassword("a@b")); }},
      {"POST", "/v1/password/reset", any2xx, [&](const CloudAPI& a) { return text(a.resetPassword("c", "p")); }},
      {"POST", "/v1/vurn/links", any2xx,
       [&](const CloudAPI& a) { return text(a.createVurnLink("r", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt)); },
       R"({"tessiklink":"https://l"})"},
      {"GET", "/v1/vurn/shares", only200, [&](const CloudAPI& a) { return text(a.listVurnShares()); }, R"({"shares":[]})"},
      {"DELETE", "/v1/vurn/shares/SHARECODE00000000", any2xx, [&](const CloudAPI& a) { return text(a.revokeVurnShare("SHARECODE00000000")); }},
      {"GET", "/v1/vurn/bookings", only200, [&](const CloudAPI& a) { return text(a.listVurnBookings()); }, R"({"bookings":[]})"},
      {"GET", "/v1/vurn/shares/SHARECODE00000000/bookings", only200,
       [&](const CloudAPI& a) { return text(a.vurnBookingAvailability("SHARECODE00000000")); }},
      {"POST", "/v1/vurn/shares/SHARECODE00000000/bookings", any2xx,
       [&](const CloudAPI& a) { return text(a.createVurnBooking("SHARECODE00000000", t0, 1)); }, booking},
      {"GET", "/v1/vurn/agent/revoked-links", only200, [&](const CloudAPI& a) { return text(a.revokedShareLinkIDs("r")); },
       R"({"revoked_link_ids":[]})"},
      {"POST", "/v1/vurn/usage-events", any2xx, [&](const CloudAPI& a) { return text(a.reportVurnShareUsage("r", 1, t0, t0)); }},
  };
  model_.addShare("alice", Json{{"code", "SHARECODE00000000"}, {"tessikshare", "x"}, {"room", "r"}});
  for (const auto& op : ops) {
    struct Row {
      int status;
      std::string body;
      bool json;
    } rows[] = {{200, op.okBody, true}, {201, op.okBody, true}, {202, op.okBody, true}, {204, "", false},
                {401, R"({"error":"token expired"})", true}, {401, "<html>nope</html>", false}};
    for (const auto& row : rows) {
      const bool ok = op.rule == any2xx ? true : op.rule == only200 ? row.status == 200 : row.status <= 201;
      model_.scriptNext(op.method, op.path, row.json ? Reply::json(row.status, Json::parse(row.body)) : Reply::text(row.status, row.body));
      const std::string got = op.run(signedIn());
      // A 204 carries no body: operations that read one fail as malformed JSON.
      const bool readsBody = op.okBody != "{}";
      const std::string want = row.status >= 400            ? (row.json ? "token expired" : "HTTP 401")
                               : !ok                        ? "HTTP " + std::to_string(row.status)
                               : row.status == 204 && readsBody ? "malformed JSON"
                                                            : "";
      EXPECT_EQ(got.substr(0, want == "malformed JSON" ? want.size() : std::string::npos), want)
          << op.method << " " << op.path << " " << row.status;
    }
  }
  // Configuration documents: 404 is "none", 409 is "not saved".
  model_.scriptNext("GET", "/v1/config/hosts", Reply::json(404, {{"error", "not found"}}));
  EXPECT_EQ(*signedIn().getConfig("hosts"), std::nullopt);
  model_.scriptNext("PUT", "/v1/config/hosts", Reply::json(409, {{"version", 9}}));
  EXPECT_EQ(*signedIn().putConfig("hosts", Json::array(), 0), false);
  model_.scriptNext("PUT", "/v1/config/hosts", Reply::json(201, Json::object()));
  EXPECT_EQ(signedIn().putConfig("hosts", Json::array(), 0).error().description(), "HTTP 201");
}

TEST_F(CloudClientTest, RequestsAsSent) {
  // No token: no Authorization at all; an empty token is no token.
  ASSERT_TRUE(api("").forgotPassword("x@y"));
  auto forgot = cloud_.requests_to("/v1/password/forgot");
  ASSERT_EQ(forgot.size(), 1u);
  EXPECT_FALSE(forgot[0].has_authorization);
  EXPECT_EQ(Json::parse(forgot[0].body), (Json{{"email", "x@y"}}));
  // A JSON body says so; a POST without body names no type at all (libcurl would claim
  // a form of its own).
  EXPECT_EQ(forgot[0].header("content-type"), "application/json");
  auto logout = api(model_.issueToken("alice")).send("POST", "/v1/logout");
  ASSERT_TRUE(logout) << logout.error().description();
  const auto logouts = cloud_.requests_to("/v1/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, "");
  EXPECT_EQ(logouts[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(logouts[0].header("Content-Length").value_or("0"), "0");

  // Blanks around the base are tolerated; the bearer goes along.
  CloudAPI padded{" \t" + cloud_.base_url() + "\t ", token_};
  ASSERT_TRUE(padded.me());
  EXPECT_EQ(cloud_.requests_to("/v1/me").back().authorization, "Bearer " + token_);

  // register leaves an empty e-mail out.
  ASSERT_TRUE(api(std::nullopt).registerAccount("bob", "pw", ""));
  EXPECT_FALSE(Json::parse(cloud_.requests_to("/v1/accounts").back().body).contains("email"));

  // A verification code with "&" and "=" stays one query value.
  ASSERT_TRUE(signedIn().setEmail("new@example.test"));
  const auto code = *model_.lastMailedCode();
  ASSERT_NE(code.find('&'), std::string::npos);
  ASSERT_TRUE(api(std::nullopt).verifyEmail(code)) << "the code must arrive whole";
  EXPECT_TRUE(model_.emailVerified("alice"));

  // Link creation: only the set keys; the name goes after "#n=".
  auto link = signedIn().createVurnLink("room1", "tok", "Mac", "", std::nullopt, std::nullopt, "secret");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->ends_with("#n=Mac"));
  EXPECT_EQ(model_.linkRequests().back(), (Json{{"room", "room1"}, {"token", "tok"}, {"share_secret", "secret"}}));

  // Timestamps go as whole seconds; a negative booking id keeps its sign.
  model_.addShare("alice", Json{{"code", "SHARECODE00000001"}, {"tessikshare", "x"}, {"room", "r"}, {"hourly_price_cents", 100}});
  const auto start = CloudAPI::Time(std::chrono::milliseconds(1'700'000'000'900));
  auto booking = signedIn().createVurnBooking("SHARECODE00000001", start, 2);
  ASSERT_TRUE(booking) << booking.error().description();
  EXPECT_EQ(Json::parse(cloud_.requests_to("/v1/vurn/shares/SHARECODE00000001/bookings").back().body)["start_at"], 1'700'000'000);
  EXPECT_EQ(booking->priceCents, 200);
  EXPECT_EQ(signedIn().cancelVurnBooking(-3).error().description(), "not found");
  EXPECT_EQ(cloud_.requests().back().target, "/v1/vurn/bookings/-3");
  ASSERT_TRUE(signedIn().cancelVurnBooking(booking->id));

  // Revoked ids of a room whose name needs encoding.
  model_.revokeLinkID("a b&c", 5);
  EXPECT_EQ(*signedIn().revokedShareLinkIDs("a b&c"), std::vector<uint64_t>{5});
  EXPECT_EQ(cloud_.requests().back().target, "/v1/vurn/agent/revoked-links?room=a%20b%26c");
}

TEST_F(CloudClientTest, SecretsStayOutOfErrors) {
  auto r = api(std::nullopt).login("alice", "wrong-secret-pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "invalid username or password");
  CloudAPI dead{"https://127.0.0.1:1", "secret-token"};
  auto t = dead.me();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().isTransport());
  EXPECT_EQ(t.error().description().find("secret"), std::string::npos);
}

// A cloud that cannot be reached at all (nothing listens on its port, or its name is not
// found) is told in a sentence of the UI language, not in the transport's words; other
// failures of the transport keep their own.
TEST_F(CloudClientTest, AnUnreachableCloudIsToldInASentence) {
  setCurrentAgentLang(AgentLang::en);
  const std::string sentence = "Couldn't reach the cloud service. Check the network connection, or try again later.";
  auto closed = CloudAPI{"https://127.0.0.1:1", std::nullopt}.login("alice", "pw");  // nothing listens on port 1
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().isTransport());
  EXPECT_EQ(closed.error().description(), sentence);
  const std::pair<http::Error::Kind, std::string> rows[] = {
      {http::Error::Kind::Connect, sentence},
      {http::Error::Kind::Resolve, sentence},
      {http::Error::Kind::Tls, "curl's words"},
      {http::Error::Kind::Timeout, "curl's words"},
  };
  for (const auto& [kind, said] : rows)
    EXPECT_EQ((CloudError{http::Error{kind, "curl's words"}}).description(), said) << static_cast<int>(kind);
  setCurrentAgentLang(std::nullopt);
}

TEST_F(CloudClientTest, RefusedBasesSendNothing) {
  for (std::string base : {std::string("http://example.com"), std::string("http://10.0.0.1:8080"), std::string("ftp://127.0.0.1"),
                           std::string(""), std::string("not a url"), std::string("http://127.0.0.1.example.com")}) {
    auto r = CloudAPI{base, token_}.login("alice", "pw");
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().description(), "bad cloud-api base URL") << base;
  }
  EXPECT_TRUE(cloud_.requests().empty());
  // http to a loopback host is allowed (a plain local server).
  fake_cloud::FakeCloud plain;
  fake_cloud::CloudApiModel plainModel(plain);
  plainModel.addAccount("alice", "pw");
  EXPECT_TRUE((CloudAPI{plain.base_url(), std::nullopt}.login("alice", "pw")));
  CloudAPI named{"http://localhost:" + std::to_string(plain.port()), std::nullopt};
  EXPECT_TRUE(named.login("alice", "pw"));
}

TEST_F(CloudClientTest, ForeignCertificateFailsBeforeTheServerSeesARequest) {
  // The same server under a name its certificate does not hold.
  CloudAPI wrongName{"https://127.0.0.2:" + std::to_string(cloud_.port()), token_};
  auto r = wrongName.me();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTransport());
  // A certificate of another CA: trust only the system store.
  http::set_trusted_ca_file("/etc/ssl/certs/ca-certificates.crt");
  auto other = signedIn().me();
  http::set_trusted_ca_file(fake_cloud::FakeCloud::ca_file());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().isTransport());
  EXPECT_TRUE(other.error().neverSent());
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudClientTest, OversizedAndMalformedReplies) {
  model_.scriptNext("GET", "/v1/me", Reply::json(200, Json{{"pad", std::string(5u << 20, 'x')}}));
  auto big = signedIn().me();
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().isTransport());
  model_.scriptNext("GET", "/v1/me", Reply::text(200, "{\"account\":"));
  auto cut = signedIn().me();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().isJSON());
}

TEST_F(CloudClientTest, DesktopListEdits) {
  CloudAPI a = signedIn();
  CloudAPI::HostPublication mine;
  mine.id = "aaaaaaaa-0000-5000-8000-000000000001";
  mine.name = "Mine";
  mine.endpoint = "e";
  mine.pairing = "P1";
  // Publishing into a missing document writes a one-entry array at base version 0.
  ASSERT_TRUE(a.upsertVurnHost(mine));
  EXPECT_EQ(Json::parse(cloud_.requests_to("/v1/config/vurn_hosts").back().body)["base_version"], 0);
  EXPECT_EQ(model_.document("vurn_hosts")->at("data").size(), 1u);

  // A lower-case id stored by someone else is replaced in place, written back upper-case;
  // elements that are not objects stay where they are.
  model_.setDocument("vurn_hosts",
                     Json::array({Json{{"host", {{"id", "aaaaaaaa-0000-5000-8000-000000000001"}}}, {"pairing", "old"}},
                                  7, Json{{"host", {{"id", "OTHER"}, {"name", "Other"}}}, {"pairing", "P2"}, {"extra", 1}}}),
                     4);
  mine.pairing = "P1b";
  ASSERT_TRUE(a.upsertVurnHost(mine));
  auto data = model_.document("vurn_hosts")->at("data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["host"]["id"], "AAAAAAAA-0000-5000-8000-000000000001");
  EXPECT_EQ(data[0]["pairing"], "P1b");
  EXPECT_EQ(data[1], 7);
  EXPECT_EQ(data[2]["extra"], 1);
  auto listed = a.listVurnHosts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "Other");

  // Another desktop writes between our read and our write: the 409 retry keeps it.
  model_.beforeNext("PUT", "/v1/config/vurn_hosts", [&] {
    auto doc = *model_.document("vurn_hosts");
    auto d = doc["data"];
    d.push_back(Json{{"host", {{"id", "THIRD"}, {"name", "Third"}}}, {"pairing", "P3"}});
    model_.setDocument("vurn_hosts", d, doc["version"].get<int64_t>() + 1);
  });
  mine.pairing = "P1c";
  ASSERT_TRUE(a.upsertVurnHost(mine));
  data = model_.document("vurn_hosts")->at("data");
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0]["pairing"], "P1c");
  EXPECT_EQ(data[3]["host"]["id"], "THIRD");

  // Two conflicts in a row: two reads, two writes, then the fixed text.
  const size_t before = cloud_.requests_to("/v1/config/vurn_hosts").size();
  model_.scriptNext("PUT", "/v1/config/vurn_hosts", Reply::json(409, Json::object()));
  model_.scriptNext("PUT", "/v1/config/vurn_hosts", Reply::json(409, Json::object()));
  auto conflict = a.removeVurnHost(mine.id);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().description(), "config version conflict");
  EXPECT_EQ(cloud_.requests_to("/v1/config/vurn_hosts").size() - before, 4u);

  // Removal drops every entry with the id, keeps the rest.
  ASSERT_TRUE(a.removeVurnHost(mine.id));
  data = model_.document("vurn_hosts")->at("data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], 7);

  // A document whose data is an object lists nothing; the next publication overwrites it.
  model_.setDocument("vurn_hosts", Json{{"not", "a list"}}, 10);
  EXPECT_TRUE(a.listVurnHosts()->empty());
  ASSERT_TRUE(a.upsertVurnHost(mine));
  EXPECT_EQ(model_.document("vurn_hosts")->at("data").size(), 1u);
}

// ---- update checker ----

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(CloudClientTest, UpdateCheckPhases) {
  static int argc = 1;
  static char name[] = "cloud-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  const std::string dir = ::testing::TempDir() + "/update-" + std::to_string(::getpid());
  auto defaults = UserDefaults::open(QString::fromStdString(dir + "/defaults.json"));
  defaults->set("updateFeedURL", QString::fromStdString(cloud_.base_url() + "/v1/vurn/agent/latest"));
  UpdateChecker checker(defaults);
  auto settle = [&] {
    checker.check();
    EXPECT_TRUE(std::holds_alternative<UpdatePhase::Checking>(checker.phase()));
    checker.check();  // ignored while checking
    return waitFor([&] { return !std::holds_alternative<UpdatePhase::Checking>(checker.phase()); });
  };
  ASSERT_TRUE(settle());
  EXPECT_EQ(checker.phase(), UpdateChecker::Phase(UpdatePhase::UpToDate{}));
  EXPECT_EQ(cloud_.requests_to("/v1/vurn/agent/latest").size(), 1u);
  EXPECT_FALSE(cloud_.requests_to("/v1/vurn/agent/latest")[0].has_authorization);

  model_.setFeed(Reply::json(200, {{"version", "1.2.0"}, {"url", "https://dl.example.test/1.2.0"}}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(checker.phase(), UpdateChecker::Phase(UpdatePhase::Available{"1.2.0", "https://dl.example.test/1.2.0"}));

  model_.setFeed(Reply::json(503, {{"error", "down"}}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(checker.phase(), UpdateChecker::Phase(UpdatePhase::Failed{"HTTP 503"}));

  // A feed address that is neither https nor loopback http leaves the phase alone.
  defaults->set("updateFeedURL", QStringLiteral("http://updates.example.com/latest"));
  checker.check();
  EXPECT_EQ(checker.phase(), UpdateChecker::Phase(UpdatePhase::Failed{"HTTP 503"}));
}

}  // namespace
