#pragma once
// The configuration documents of the cloud API: the abstract transport and its REST
// client over the project's HTTP helper.
//
// A transport call is made in two steps: the operation, called on the caller's thread,
// builds a job; the job makes the request and blocks, so it runs on a worker thread and
// may be cancelled from any thread through its CancelToken.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brolvane/common/http.hpp"

struct ConfigError {
  enum class Kind {
    server,        // the server's "error" text, or "HTTP <status>"
    transport,     // the request did not complete
    unreachable,   // no connection to the cloud at all (or its name not found)
    timeout,       // the cloud did not answer within the request's time limit
    malformed,     // an accepted reply that is not the expected JSON
    unauthorized,  // 401
    notFound,      // 404 where a document or the manifest must exist
    invalidData,   // the data to send is not JSON (nothing was sent)
    importFailed,  // a received document this client cannot read (see the coordinator)
  };
  Kind kind = Kind::transport;
  std::string message;

  // The text shown to the user.
  std::string description() const;
  bool operator==(const ConfigError&) const = default;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;
template <class T>
using ConfigJob = std::function<ConfigResult<T>(const brolvane::common::http::CancelToken&)>;

struct ManifestEntry {
  std::string namespace_;
  int64_t version = 0;
  bool operator==(const ManifestEntry&) const = default;
};

struct RemoteDoc {
  std::string namespace_;
  int64_t version = 0;
  std::string data;  // the document's JSON value, written out again compactly
  bool operator==(const RemoteDoc&) const = default;
};

struct PutOutcome {
  enum class Kind { saved, conflict };
  Kind kind = Kind::saved;
  RemoteDoc doc;
  bool operator==(const PutOutcome&) const = default;
};

class ConfigTransport {
 public:
  virtual ~ConfigTransport() = default;
  virtual ConfigJob<std::vector<ManifestEntry>> manifest(const std::string& token) = 0;
  // None when the server has no document of that namespace.
  virtual ConfigJob<std::optional<RemoteDoc>> get(const std::string& ns, const std::string& token) = 0;
  virtual ConfigJob<PutOutcome> put(const std::string& ns, const std::string& data, int64_t baseVersion,
                                    const std::string& token) = 0;
  virtual ConfigJob<void> remove(const std::string& ns, const std::string& token) = 0;
};

class CloudConfigClient : public ConfigTransport {
 public:
  using Perform = std::function<std::expected<brolvane::common::http::Response, brolvane::common::http::Error>(
      const brolvane::common::http::Request&, const brolvane::common::http::CancelToken*)>;

  static constexpr std::chrono::milliseconds kTimeout{60'000};
  static constexpr size_t kMaxReply = 16u << 20;

  // `base` is asked at every request (on the caller's thread) for the cloud API's base
  // URL, used as text exactly as given.
  explicit CloudConfigClient(std::function<std::string()> base, Perform perform = {});

  ConfigJob<std::vector<ManifestEntry>> manifest(const std::string& token) override;
  ConfigJob<std::optional<RemoteDoc>> get(const std::string& ns, const std::string& token) override;
  ConfigJob<PutOutcome> put(const std::string& ns, const std::string& data, int64_t baseVersion,
                            const std::string& token) override;
  ConfigJob<void> remove(const std::string& ns, const std::string& token) override;

  // The readers and writers of the wire format (also used on their own by tests).
  static ConfigResult<std::vector<ManifestEntry>> decodeManifest(std::string_view body);
  static ConfigResult<RemoteDoc> decodeDoc(std::string_view body);
  static ConfigResult<std::string> encodePut(std::string_view data, int64_t baseVersion);
  static ConfigError serverError(std::string_view body, long status);

 private:
  struct Raw {
    long status = 0;
    std::string body;
  };
  ConfigJob<Raw> sendRaw(const std::string& path, const std::string& method, const std::string& token,
                         std::optional<std::string> body);

  std::function<std::string()> base_;
  Perform perform_;
};
