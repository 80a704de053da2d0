#pragma once
// The synchronised records of the terminal client (saved hosts and scripts), the
// namespaces of the configuration documents and the shared coders.
//
// Every record keeps the JSON members it does not know in `unknownFields` and writes them
// back; enumerated settings are kept as raw strings behind typed accessors, so a value of
// a newer client survives. Decoding errors name the member and say what was wrong.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "BrolvaneSync/JSONValue.hpp"

// A 128-bit identifier. Text form: the canonical 36 characters (8-4-4-4-12 hexadecimal
// digits, either case on input, no braces), written with upper-case digits.
struct SyncUuid {
  std::array<uint8_t, 16> bytes{};
  static std::optional<SyncUuid> parse(std::string_view text);
  static SyncUuid random();
  std::string text() const;
  auto operator<=>(const SyncUuid&) const = default;
};

// The key of one object member; members are only addressed by name.
struct AnyCodingKey {
  std::string stringValue;
  std::optional<int64_t> intValue;
  explicit AnyCodingKey(std::string s) : stringValue(std::move(s)) {}
  static std::optional<AnyCodingKey> fromInt(int64_t) { return std::nullopt; }
};

using UnknownFields = JSONObject;

enum class HostPlatform { generic, debian, rhel, alpine, arch, docker };

struct SyncHost {
  enum class ConnectionMethod { ssh, mosh };
  enum class PredictionMode { adaptive, always, never };
  enum class AuthMethod { password, key, keyboardInteractive, none };
  enum class PasswordStorage { save, prompt };

  // Every caller gives all sixteen values; unknownFields starts empty.
  SyncHost(SyncUuid id, std::string name, std::string hostname, int64_t port, std::string user,
           ConnectionMethod connectionMethod, std::optional<std::string> moshServerPath,
           PredictionMode predictionMode, AuthMethod authMethod, PasswordStorage passwordStorage,
           bool syncPassword, std::optional<SyncUuid> keyFileID, std::optional<std::string> hostKeyFingerprint,
           std::optional<SyncUuid> scriptID, HostPlatform platform, std::optional<SyncUuid> proxyJumpID);
  // A new host as the editors create it: fresh id, port 22, the defaults.
  static SyncHost blank();

  const SyncUuid& id() const { return id_; }
  const UnknownFields& unknownFields() const { return unknownFields_; }

  std::string name;
  std::string hostname;
  int64_t port = 22;
  std::string user;
  std::optional<std::string> moshServerPath;
  bool syncPassword = true;
  std::optional<SyncUuid> keyFileID;
  std::optional<std::string> hostKeyFingerprint;
  std::optional<SyncUuid> scriptID;
  std::optional<SyncUuid> proxyJumpID;

  const std::string& connectionMethodRaw() const { return connectionMethodRaw_; }
  const std::string& predictionModeRaw() const { return predictionModeRaw_; }
  const std::string& authMethodRaw() const { return authMethodRaw_; }
  const std::string& passwordStorageRaw() const { return passwordStorageRaw_; }
  const std::string& platformRaw() const { return platformRaw_; }

  // Typed reads: an unknown raw string reads as the first case. Typed writes replace the
  // raw string.
  ConnectionMethod connectionMethod() const;
  void setConnectionMethod(ConnectionMethod m);
  PredictionMode predictionMode() const;
  void setPredictionMode(PredictionMode m);
  AuthMethod authMethod() const;
  void setAuthMethod(AuthMethod m);
  PasswordStorage passwordStorage() const;
  void setPasswordStorage(PasswordStorage s);
  HostPlatform platform() const;
  void setPlatform(HostPlatform p);

  static constexpr std::array<std::string_view, 16> kKnownKeys = {
      "id", "name", "hostname", "port", "user", "connectionMethod", "moshServerPath", "predictionMode",
      "authMethod", "passwordStorage", "syncPassword", "keyFileID", "hostKeyFingerprint", "scriptID",
      "platform", "proxyJumpID"};

  static std::expected<SyncHost, JSONError> decode(const JSONValue& value);
  JSONValue encode() const;
  // Appends the same text as SyncCoding::encode(encode()), without building the value.
  void encodeTo(std::string& out) const;

  friend bool operator==(const SyncHost& a, const SyncHost& b);
  size_t hash() const;

 private:
  SyncHost() = default;
  SyncUuid id_;
  std::string connectionMethodRaw_ = "ssh";
  std::string predictionModeRaw_ = "adaptive";
  std::string authMethodRaw_ = "password";
  std::string passwordStorageRaw_ = "save";
  std::string platformRaw_ = "generic";
  UnknownFields unknownFields_;
};

struct Script {
  Script(SyncUuid id, std::string name, std::string content, double createdAt);

  const SyncUuid& id() const { return id_; }
  const UnknownFields& unknownFields() const { return unknownFields_; }

  std::string name;
  std::string content;
  // Seconds since 2001-01-01 00:00:00 UTC, as read (fraction kept).
  double createdAt = 0;

  static constexpr std::array<std::string_view, 4> kKnownKeys = {"id", "name", "content", "createdAt"};

  static std::expected<Script, JSONError> decode(const JSONValue& value);
  JSONValue encode() const;
  void encodeTo(std::string& out) const;

  friend bool operator==(const Script& a, const Script& b);
  size_t hash() const;

 private:
  Script() = default;
  SyncUuid id_;
  UnknownFields unknownFields_;
};

// Raw strings of the enumerations; fromRaw gives none for any other string.
std::string_view rawValue(SyncHost::ConnectionMethod v);
std::string_view rawValue(SyncHost::PredictionMode v);
std::string_view rawValue(SyncHost::AuthMethod v);
std::string_view rawValue(SyncHost::PasswordStorage v);
std::string_view rawValue(HostPlatform v);
template <class E>
std::optional<E> fromRaw(std::string_view raw);
template <class E>
const std::vector<E>& allCases();

// The namespaces of the configuration documents.
enum class SyncNamespace { hosts, scripts, drives, customTemplates, settings, vurnHosts };
std::string_view rawValue(SyncNamespace ns);
const std::vector<SyncNamespace>& allSyncNamespaces();
// The six raw strings, built anew at each call.
std::set<std::string> allNamespaces();

// One element of a synchronised list: a record, or an element that did not decode as one,
// kept as it stands so that writing the list back loses nothing.
template <class Record>
using SyncListItem = std::variant<Record, JSONValue>;

// The one encoder and decoder of synchronised records and of the sync state.
namespace SyncCoding {
std::string encode(const JSONValue& value);
std::expected<JSONValue, JSONError> decode(std::string_view bytes);

// A list as the stores keep it. Decoding fails only when the text is not JSON or not an
// array; an element that is not a valid record stays in place as a raw value.
template <class Record>
std::expected<std::vector<SyncListItem<Record>>, JSONError> decodeList(std::string_view bytes);
template <class Record>
std::string encodeList(const std::vector<SyncListItem<Record>>& items);
// Plain record lists (every element a record).
template <class Record>
std::string encodeRecords(const std::vector<Record>& records);
}  // namespace SyncCoding

template <class Record>
std::expected<std::vector<SyncListItem<Record>>, JSONError> SyncCoding::decodeList(std::string_view bytes) {
  auto parsed = decode(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto* array = parsed->asArray();
  if (!array) return std::unexpected(JSONError{"expected an array of records", "top level"});
  std::vector<SyncListItem<Record>> out;
  out.reserve(array->size());
  for (auto& element : *array) {
    auto record = Record::decode(element);
    if (record) out.emplace_back(std::move(*record));
    else out.emplace_back(std::move(element));
  }
  return out;
}

template <class Record>
std::string SyncCoding::encodeList(const std::vector<SyncListItem<Record>>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out.push_back(',');
    if (auto* r = std::get_if<Record>(&item)) r->encodeTo(out);
    else std::get<JSONValue>(item).dumpTo(out);
  }
  out.push_back(']');
  return out;
}

template <class Record>
std::string SyncCoding::encodeRecords(const std::vector<Record>& records) {
  std::string out = "[";
  for (const auto& r : records) {
    if (out.size() > 1) out.push_back(',');
    r.encodeTo(out);
  }
  out.push_back(']');
  return out;
}
