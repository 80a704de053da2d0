// The configuration document client against the fake cloud over https: wire form,
// status rules and limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "BrolvaneSync/CloudConfigClient.hpp"
#include "config_docs.hpp"

namespace {

namespace http = brolvane::common::http;
using fake_cloud::ConfigCloud;
using fake_cloud::ConfigScript;

// Fixture that gives each test its own fake cloud and a client pointed at it. The trusted CA file
// is set through a free function, not on the client, so TearDown clears it again and a later test
// does not inherit this cloud's certificate.
class ConfigClientTest : public ::testing::Test {
 protected:
  void SetUp() override { http::set_trusted_ca_file(ConfigCloud::ca_file()); }
  void TearDown() override { http::set_trusted_ca_file({}); }

  // Client calls return a job that takes a cancel token. This runs one on the calling thread with
  // a token nobody cancels, so the result is ready on return.
  template <class T>
  static ConfigResult<T> run(ConfigJob<T> job) {
    http::CancelToken cancel;
    return job(cancel);
  }

  // Declared before the client, whose callback reads it through `this`; members are destroyed in
  // reverse order, so the cloud outlives the client.
  ConfigCloud cloud;
  CloudConfigClient client{[this] { return cloud.base_url(); }};
};

TEST_F(ConfigClientTest, ManifestReplies) {
  // The reply must be an array of objects: another top-level value, or one element such as "x" or
  // 3, fails the whole reply. An object whose members are missing or of the wrong type is merely
  // skipped. Versions are converted to integers: 7.9 becomes 7 and true becomes 1, while 1e300
  // does not fit and drops its entry. Duplicate namespaces stay, in order.
  struct Case {
    const char* body;
    std::optional<std::vector<ManifestEntry>> expected;  // none: malformed
  } cases[] = {
      {R"([{"namespace":"hosts","version":4},{"namespace":"scripts"}])", std::vector<ManifestEntry>{{"hosts", 4}}},
      {R"({"namespace":"hosts","version":4})", std::nullopt},
      {R"([{"namespace":"hosts","version":4},"x"])", std::nullopt},
      {R"([{"namespace":"hosts","version":4},3])", std::nullopt},
      {R"([])", std::vector<ManifestEntry>{}},
      {R"([{"namespace":"a","version":7.9},{"namespace":"b","version":true},{"namespace":1,"version":1}])",
       std::vector<ManifestEntry>{{"a", 7}, {"b", 1}}},
      {R"([{"namespace":"a","version":1},{"namespace":"a","version":2}])", std::vector<ManifestEntry>{{"a", 1}, {"a", 2}}},
      {R"([{"namespace":"a","version":1e300}])", std::vector<ManifestEntry>{}},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/v1/config", ConfigScript{200, c.body});
    auto r = run(client.manifest("test-token"));
    // An empty list is still an expected value, so "[]" must succeed with no entries; the rows
    // holding nullopt must fail.
    if (c.expected) {
      // The text after << is evaluated only on failure, so error() is not read from a successful
      // result.
      ASSERT_TRUE(r) << c.body << ": " << r.error().description();
      EXPECT_EQ(*r, *c.expected) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().description(), "malformed server response") << c.body;
    }
  }
}

TEST_F(ConfigClientTest, StatusTable) {
  // The same status means different things per call: 404 is notFound for manifest and delete, a
  // successful "none" for get, and a plain error for put. 401 wins over the body's error text.
  // Otherwise a non-empty string in "error" becomes the description, and 1 or "" falls back to
  // "HTTP <status>". A put accepts 200 but not 201 or 204, and its 409 must carry the server's
  // document.
  struct Case {
    const char* op;
    int status;
    const char* body;
    const char* outcome;  // "ok", "none", "saved", "conflict" or the error description
  } cases[] = {
      {"manifest", 200, "[]", "ok"},
      {"manifest", 202, "[]", "ok"},
      {"manifest", 404, "", "notFound"},
      {"manifest", 401, R"({"error":"token revoked"})", "unauthorized (token expired)"},
      {"manifest", 500, R"({"error":"quota exceeded"})", "quota exceeded"},
      {"manifest", 500, "", "HTTP 500"},
      {"manifest", 302, R"({"error":1})", "HTTP 302"},
      {"manifest", 500, R"({"error":""})", "HTTP 500"},
      {"get", 200, R"({"namespace":"hosts","version":2,"data":null})", "ok"},
      {"get", 200, R"({"namespace":"hosts","version":2})", "malformed server response"},
      {"get", 200, R"({"namespace":"hosts","version":"2","data":[]})", "malformed server response"},
      {"get", 200, R"([])", "malformed server response"},
      {"get", 404, R"({"error":"missing"})", "none"},
      {"get", 401, "", "unauthorized (token expired)"},
      {"get", 503, "oops", "HTTP 503"},
      {"put", 200, R"({"namespace":"hosts","version":3,"data":[]})", "saved"},
      {"put", 409, R"({"namespace":"hosts","version":9,"data":[]})", "conflict"},
      {"put", 409, R"({"error":"conflict"})", "malformed server response"},
      {"put", 201, "", "HTTP 201"},
      {"put", 204, "", "HTTP 204"},
      {"put", 404, R"({"error":"no such namespace"})", "no such namespace"},
      {"put", 404, "", "HTTP 404"},
      {"put", 401, R"({"error":"x"})", "unauthorized (token expired)"},
      {"delete", 200, "ignored", "ok"},
      {"delete", 204, "", "ok"},
      {"delete", 404, "", "notFound"},
      {"delete", 400, R"({"error":"bad"})", "bad"},
  };
  for (const auto& c : cases) {
    std::string op = c.op;
    std::string method = op == "manifest" || op == "get" ? "GET" : op == "put" ? "PUT" : "DELETE";
    std::string path = op == "manifest" ? "/v1/config" : "/v1/config/hosts";
    cloud.script(method, path, ConfigScript{c.status, c.body});
    std::string outcome;
    auto describe = [&](const ConfigError& e) { outcome = e.description(); };
    if (op == "manifest") {
      auto r = run(client.manifest("test-token"));
      // The cast to void gives both arms of the conditional the same type, since describe returns
      // nothing.
      r ? void(outcome = "ok") : describe(r.error());
    } else if (op == "get") {
      auto r = run(client.get("hosts", "test-token"));
      // Two levels: r says whether the call succeeded, *r whether a document exists. A 404 is a
      // success holding no document.
      r ? void(outcome = *r ? "ok" : "none") : describe(r.error());
      // A JSON null is kept as the text "null", unlike an absent "data" member, which is
      // malformed.
      if (r && *r && c.status == 200) { EXPECT_EQ((*r)->data, "null"); }
    } else if (op == "put") {
      auto r = run(client.put("hosts", "[]", 2, "test-token"));
      // A conflict arrives as a value beside "saved", not as an error, so callers must look at
      // kind before treating a put as written.
      r ? void(outcome = r->kind == PutOutcome::Kind::saved ? "saved" : "conflict") : describe(r.error());
    } else {
      auto r = run(client.remove("hosts", "test-token"));
      r ? void(outcome = "ok") : describe(r.error());
    }
    EXPECT_EQ(outcome, c.outcome) << op << " " << c.status << " " << c.body;
  }
}

TEST_F(ConfigClientTest, RequestsOnTheWire) {
  auto put = run(client.put("hosts", "[1,2]", 0, "tok-1"));
  // The fake knows another token: 401.
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ConfigError::Kind::unauthorized);
  // Nothing is scripted here, so the fake keeps versions itself: base 0 creates version 1, a
  // second write on base 0 conflicts and returns version 1, and a write on base 1 saves version 2.
  // The spaces in the data are gone when it comes back as [1,2].
  ASSERT_TRUE(run(client.put("hosts", " [1, 2] ", 0, "test-token")));
  auto conflict = run(client.put("hosts", "[3]", 0, "test-token"));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->kind, PutOutcome::Kind::conflict);
  EXPECT_EQ(conflict->doc, (RemoteDoc{"hosts", 1, "[1,2]"}));
  auto saved = run(client.put("hosts", "[3]", 1, "test-token"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kind, PutOutcome::Kind::saved);
  EXPECT_EQ(saved->doc.version, 2);
  ASSERT_TRUE(run(client.get("hosts", "test-token")));
  EXPECT_EQ(run(client.manifest("")).error().kind, ConfigError::Kind::unauthorized);

  auto reqs = cloud.requests();
  // The refused put and the one with a conflict count too: four puts, a get and a manifest,
  // indexed 0 to 5 below. The assertion must stop the test before a shorter list is indexed.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].authorization, "Bearer tok-1");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].path, "/v1/config/hosts");
  EXPECT_EQ(reqs[1].content_type, "application/json");
  auto body = nlohmann::json::parse(reqs[1].body);
  // Compared as parsed JSON: the data must travel as an array inside the body, not as a string
  // containing JSON.
  EXPECT_EQ(body["data"], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(body["base_version"], 0);
  EXPECT_EQ(reqs[4].method, "GET");
  EXPECT_EQ(reqs[4].content_type, "");
  EXPECT_EQ(reqs[4].authorization, "Bearer test-token");
  EXPECT_EQ(reqs[5].path, "/v1/config");
  // The token is empty, so only the prefix is checked, whatever follows it.
  EXPECT_TRUE(reqs[5].authorization.rfind("Bearer", 0) == 0);
}

TEST_F(ConfigClientTest, RefusalsBeforeSending) {
  auto bad = run(client.put("hosts", "[1,", 0, "test-token"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ConfigError::Kind::invalidData);
  // A line break in the token would end the authorization header and begin another one, so the
  // call fails before anything is sent.
  auto injected = run(client.get("hosts", "test-token\r\nX-Evil: 1"));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, ConfigError::Kind::transport);
  // Plain http to a host that is not loopback is refused; the next test shows loopback being
  // accepted.
  CloudConfigClient plain([] { return std::string("http://198.51.100.7"); });
  auto insecure = run(plain.manifest("test-token"));
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().kind, ConfigError::Kind::transport);
  CloudConfigClient nonsense([] { return std::string("no url"); });
  auto badUrl = run(nonsense.manifest("test-token"));
  ASSERT_FALSE(badUrl);
  EXPECT_EQ(badUrl.error().description(), "bad url");
  // This counts requests to the fixture's cloud, so it covers the first two refusals; the other
  // two clients point elsewhere.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ConfigClientTest, PlainHttpToLoopbackAndTrailingSlash) {
  ConfigCloud plain(ConfigCloud::Options{"test-token", false});
  // The path is appended to the base as it stands, so a base must not end in a slash: "/" +
  // "/v1/config" gives "//v1/config".
  CloudConfigClient c([&] { return plain.base_url() + "/"; });
  auto r = run(c.manifest("test-token"));
  // "//v1/config" is not the manifest's path: the fake answers 404.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::notFound);
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].path, "//v1/config");
}

// A request the cloud does not answer in time is a time-out of its own, whose text names
// the limit (not curl's words); a cloud that cannot be reached at all is told apart (the
// account pane words it); other failures of the transport keep their own text.
TEST_F(ConfigClientTest, ARequestWithoutAnswerIsATimeout) {
  struct Row {
    http::Error::Kind kind;
    ConfigError::Kind expected;
    std::string description;
  };
  const Row rows[] = {
      {http::Error::Kind::Timeout, ConfigError::Kind::timeout, "the cloud did not answer within 60 s"},
      {http::Error::Kind::Connect, ConfigError::Kind::unreachable, "curl's words"},
      {http::Error::Kind::Resolve, ConfigError::Kind::unreachable, "curl's words"},
      {http::Error::Kind::Tls, ConfigError::Kind::transport, "curl's words"},
  };
  for (const Row& row : rows) {
    // Stays empty unless the replacement sender below runs, so the final comparison with 60,000 ms
    // also proves that it was called.
    std::optional<std::chrono::milliseconds> limit;
    CloudConfigClient c([&] { return cloud.base_url(); },
                        [&](const http::Request& r, const http::CancelToken*) -> std::expected<http::Response, http::Error> {
                          limit = r.timeout;
                          return std::unexpected(http::Error{row.kind, "curl's words"});
                        });
    auto r = run(c.manifest("test-token"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.expected);
    EXPECT_EQ(r.error().description(), row.description);
    EXPECT_EQ(limit, std::chrono::milliseconds(60'000));
  }
}

TEST_F(ConfigClientTest, UntrustedCertificateIsATransportError) {
  // Undoes SetUp's trust before the first connection. The handshake then fails, so no request, and
  // no token, reaches the cloud.
  http::set_trusted_ca_file({});
  auto r = run(client.manifest("test-token"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::transport);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ConfigClientTest, OversizedReplyFails) {
  // One byte over the limit, with status 200, so the status rules cannot be what fails the call.
  cloud.script("GET", "/v1/config/hosts", ConfigScript{200, std::string(CloudConfigClient::kMaxReply + 1, ' ')});
  auto r = run(client.get("hosts", "test-token"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::transport);
}

TEST_F(ConfigClientTest, BaseIsReadAtEachRequestAndCancelEndsACall) {
  ConfigCloud other;
  std::string base = cloud.base_url();
  CloudConfigClient c([&] { return base; });
  ASSERT_TRUE(run(c.manifest("test-token")));
  // The callback captured this string by reference, so the same client sends its next request to
  // the other cloud.
  base = other.base_url();
  ASSERT_TRUE(run(c.manifest("test-token")));
  EXPECT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(other.requests().size(), 1u);

  // Delays the answer by 30 s. A return within the 10 s checked below can therefore come only from
  // the cancellation, not from the reply or the 60 s limit.
  other.set_hook([](const fake_cloud::ConfigRequest&) { return fake_cloud::ConfigHookAction{{}, std::chrono::seconds(30)}; });
  http::CancelToken cancel;
  auto job = c.manifest("test-token");
  std::thread stopper([&] {
    // Gives the request time to get under way, so that the cancel interrupts a running call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = job(cancel);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::transport);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
