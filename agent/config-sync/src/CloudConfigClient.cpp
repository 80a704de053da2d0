/*
 * Turns calls of the configuration API into HTTP requests and the replies into typed results.
 * manifest, get, put and remove build their request at once through sendRaw but return a job; the
 * network is used when the caller runs that job with a cancel token, possibly on another thread.
 * sendRaw reports transport failures and passes the HTTP status on, so the calling method decides
 * what 404 or 409 means and leaves other failing statuses to serverError. Document data is parsed
 * and written again in both directions, so it travels in the shared sync form.
 */
#include "BrolvaneSync/CloudConfigClient.hpp"

#include <cmath>

#include "BrolvaneSync/JSONValue.hpp"

namespace http = brolvane::common::http;

// Kinds whose errors are built with an empty message get a fixed text here; the others carry the
// text to show. The timeout text takes its seconds from kTimeout and so follows a change of that
// constant.
std::string ConfigError::description() const {
  switch (kind) {
    case Kind::server:
    case Kind::transport:
    case Kind::unreachable:
    case Kind::invalidData:
    case Kind::importFailed: return message;
    case Kind::malformed: return "malformed server response";
    case Kind::unauthorized: return "unauthorized (token expired)";
    case Kind::notFound: return "notFound";
    case Kind::timeout:
      return "the cloud did not answer within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(CloudConfigClient::kTimeout).count()) +
             " s";
  }
  return message;
}

namespace {

ConfigError malformed() { return ConfigError{ConfigError::Kind::malformed, {}}; }

// A JSON number as a version: fractions cut toward zero, true and false as 1 and 0.
std::optional<int64_t> versionOf(const JSONValue& v) {
  if (auto* i = v.asInt()) return *i;
  if (auto* b = v.asBool()) return *b ? 1 : 0;
  if (auto* d = v.asDouble()) {
    double t = std::trunc(*d);
    // 2^63 is itself a double but no int64_t, so the upper bound is exclusive; casting a double
    // outside the range would be undefined. 2.9 gives 2 and -0.5 gives 0, while 2^63 gives none.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return static_cast<int64_t>(t);
  }
  return std::nullopt;
}

}  // namespace

CloudConfigClient::CloudConfigClient(std::function<std::string()> base, Perform perform)
    : base_(std::move(base)), perform_(std::move(perform)) {
  if (!perform_) perform_ = [](const http::Request& r, const http::CancelToken* c) { return http::perform(r, c); };
}

// base_ is asked now, not when the job runs: a changed base address reaches later calls but not
// jobs already made.
ConfigJob<CloudConfigClient::Raw> CloudConfigClient::sendRaw(const std::string& path, const std::string& method,
                                                             const std::string& token, std::optional<std::string> body) {
  // A line break in the token would end the header line early. The explicit length 3 keeps the NUL
  // in the search set, where a plain literal would stop before it. The refusal is returned as a
  // job, so the caller meets it in the same place as a transport failure.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return [](const http::CancelToken&) -> ConfigResult<Raw> {
      return std::unexpected(ConfigError{ConfigError::Kind::transport, "the stored token is not valid header text"});
    };
  }
  http::Request req;
  req.method = method;
  req.url = base_() + path;
  req.bearer = token;
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  req.timeout = kTimeout;
  req.max_body = kMaxReply;
  // The job owns the request and a copy of perform_ and holds no reference to the client, so it
  // may outlive it.
  return [req = std::move(req), perform = perform_](const http::CancelToken& cancel) -> ConfigResult<Raw> {
    auto res = perform(req, &cancel);
    if (!res) {
      if (res.error().kind == http::Error::Kind::InvalidUrl) return std::unexpected(ConfigError{ConfigError::Kind::transport, "bad url"});
      if (res.error().kind == http::Error::Kind::Timeout) return std::unexpected(ConfigError{ConfigError::Kind::timeout, {}});
      if (res.error().kind == http::Error::Kind::Connect || res.error().kind == http::Error::Kind::Resolve)
        return std::unexpected(ConfigError{ConfigError::Kind::unreachable, res.error().display()});
      return std::unexpected(ConfigError{ConfigError::Kind::transport, res.error().display()});
    }
    return Raw{res->status, std::move(res->body)};
  };
}

// Status 401 wins over whatever the body says. Otherwise a non-empty string in the "error" member
// is shown, and failing that the status: 503 with an HTML body gives "HTTP 503".
ConfigError CloudConfigClient::serverError(std::string_view body, long status) {
  if (status == 401) return ConfigError{ConfigError::Kind::unauthorized, {}};
  if (auto v = JSONValue::parse(body)) {
    if (auto* o = v->asObject()) {
      auto it = o->find("error");
      // An empty message says nothing: the status does.
      if (it != o->end() && it->second.asString() && !it->second.asString()->empty())
        return ConfigError{ConfigError::Kind::server, *it->second.asString()};
    }
  }
  return ConfigError{ConfigError::Kind::server, "HTTP " + std::to_string(status)};
}

ConfigResult<std::vector<ManifestEntry>> CloudConfigClient::decodeManifest(std::string_view body) {
  auto v = JSONValue::parse(body);
  if (!v || !v->asArray()) return std::unexpected(malformed());
  std::vector<ManifestEntry> out;
  for (const auto& e : *v->asArray()) {
    const JSONObject* o = e.asObject();
    if (!o) return std::unexpected(malformed());
    auto ns = o->find("namespace");
    auto ver = o->find("version");
    // An object without a usable name or version costs only its own entry, whereas an element that
    // is no object fails the whole manifest.
    if (ns == o->end() || ver == o->end() || !ns->second.asString()) continue;
    auto version = versionOf(ver->second);
    if (!version) continue;
    out.push_back(ManifestEntry{*ns->second.asString(), *version});
  }
  return out;
}

// Unlike a manifest entry, a document must have all three members, or the reply counts as
// malformed. The data is returned as text in the sync form: {"b": 1, "a": 2} comes back as
// {"a":2,"b":1}.
ConfigResult<RemoteDoc> CloudConfigClient::decodeDoc(std::string_view body) {
  auto v = JSONValue::parse(body);
  if (!v || !v->asObject()) return std::unexpected(malformed());
  const JSONObject& o = *v->asObject();
  auto ns = o.find("namespace");
  auto ver = o.find("version");
  auto data = o.find("data");
  if (ns == o.end() || ver == o.end() || data == o.end() || !ns->second.asString()) return std::unexpected(malformed());
  auto version = versionOf(ver->second);
  if (!version) return std::unexpected(malformed());
  return RemoteDoc{*ns->second.asString(), *version, data->second.dump()};
}

ConfigResult<std::string> CloudConfigClient::encodePut(std::string_view data, int64_t baseVersion) {
  auto v = JSONValue::parse(data);
  if (!v) return std::unexpected(ConfigError{ConfigError::Kind::invalidData, "invalid data to send: " + v.error().text()});
  // The data is embedded as JSON, not as a quoted string: version 3 and "[]" give
  // {"base_version":3,"data":[]}.
  std::string out = "{\"base_version\":" + std::to_string(baseVersion) + ",\"data\":";
  v->dumpTo(out);
  out.push_back('}');
  return out;
}

ConfigJob<std::vector<ManifestEntry>> CloudConfigClient::manifest(const std::string& token) {
  auto raw = sendRaw("/v1/config", "GET", token, std::nullopt);
  return [raw](const http::CancelToken& c) -> ConfigResult<std::vector<ManifestEntry>> {
    auto r = raw(c);
    if (!r) return std::unexpected(r.error());
    // Here 404 is an error, while get reads it as a document that does not exist yet.
    if (r->status == 404) return std::unexpected(ConfigError{ConfigError::Kind::notFound, {}});
    if (r->status < 200 || r->status > 299) return std::unexpected(serverError(r->body, r->status));
    return decodeManifest(r->body);
  };
}

ConfigJob<std::optional<RemoteDoc>> CloudConfigClient::get(const std::string& ns, const std::string& token) {
  auto raw = sendRaw("/v1/config/" + ns, "GET", token, std::nullopt);
  return [raw](const http::CancelToken& c) -> ConfigResult<std::optional<RemoteDoc>> {
    auto r = raw(c);
    if (!r) return std::unexpected(r.error());
    // Success with an empty optional: the caller can tell a missing document from a failed
    // request.
    if (r->status == 404) return std::optional<RemoteDoc>{};
    if (r->status < 200 || r->status > 299) return std::unexpected(serverError(r->body, r->status));
    auto doc = decodeDoc(r->body);
    if (!doc) return std::unexpected(doc.error());
    return std::optional<RemoteDoc>(std::move(*doc));
  };
}

ConfigJob<PutOutcome> CloudConfigClient::put(const std::string& ns, const std::string& data, int64_t baseVersion,
                                             const std::string& token) {
  // The body is checked before a request exists; data that is not JSON gives a job that fails
  // without using the network.
  auto body = encodePut(data, baseVersion);
  if (!body) {
    return [err = body.error()](const http::CancelToken&) -> ConfigResult<PutOutcome> { return std::unexpected(err); };
  }
  auto raw = sendRaw("/v1/config/" + ns, "PUT", token, std::move(*body));
  return [raw](const http::CancelToken& c) -> ConfigResult<PutOutcome> {
    auto r = raw(c);
    if (!r) return std::unexpected(r.error());
    // Both accepted statuses carry a document: the saved one with 200, the server's current one
    // with 409, which the caller needs for merging. Other 2xx statuses count as errors here.
    if (r->status != 409 && r->status != 200) return std::unexpected(serverError(r->body, r->status));
    auto doc = decodeDoc(r->body);
    if (!doc) return std::unexpected(doc.error());
    return PutOutcome{r->status == 200 ? PutOutcome::Kind::saved : PutOutcome::Kind::conflict, std::move(*doc)};
  };
}

ConfigJob<void> CloudConfigClient::remove(const std::string& ns, const std::string& token) {
  auto raw = sendRaw("/v1/config/" + ns, "DELETE", token, std::nullopt);
  return [raw](const http::CancelToken& c) -> ConfigResult<void> {
    auto r = raw(c);
    if (!r) return std::unexpected(r.error());
    if (r->status == 404) return std::unexpected(ConfigError{ConfigError::Kind::notFound, {}});
    if (r->status < 200 || r->status > 299) return std::unexpected(serverError(r->body, r->status));
    return {};
  };
}
