/*
 * Converts SyncHost and Script records between JSONValue, their C++ fields and JSON text, and
 * supplies the identifiers, enum texts, equality and hashes they need. decode reads members
 * through small helpers, stops at the first error, and sets members it does not know aside in
 * unknownFields_, which encode and encodeTo write back. Enum choices are stored as raw text and
 * turned into a case only when asked for, so unrecognised text survives a round trip. A new member
 * has to be added to decode, encode, encodeTo, equality, hash and the known keys alike.
 */
#include "BrolvaneSync/SyncRecords.hpp"

#include <QUuid>
#include <algorithm>
#include <cmath>

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t mixHash(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

JSONError memberError(std::string_view key, std::string_view what) {
  return JSONError{std::string(what), "member \"" + std::string(key) + "\""};
}

// Readers of one member of a record's object. `null` and absence are the same for
// optional members; required ones must be present and not null.
const JSONValue* member(const JSONObject& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

std::expected<std::string, JSONError> requiredString(const JSONObject& o, std::string_view key) {
  const JSONValue* v = member(o, key);
  if (!v) return std::unexpected(memberError(key, "required member missing or null"));
  if (!v->asString()) return std::unexpected(memberError(key, "expected a string"));
  return *v->asString();
}

// Two layers: an error means a value of the wrong kind, while success with an empty optional means
// absent or null.
std::expected<std::optional<std::string>, JSONError> optionalString(const JSONObject& o, std::string_view key) {
  const JSONValue* v = member(o, key);
  if (!v) return std::optional<std::string>{};
  if (!v->asString()) return std::unexpected(memberError(key, "expected a string"));
  return std::optional<std::string>(*v->asString());
}

std::expected<std::optional<SyncUuid>, JSONError> optionalUuid(const JSONObject& o, std::string_view key) {
  const JSONValue* v = member(o, key);
  if (!v) return std::optional<SyncUuid>{};
  if (!v->asString()) return std::unexpected(memberError(key, "expected an identifier string"));
  auto id = SyncUuid::parse(*v->asString());
  // Text that is present but malformed is an error and is not treated as absence.
  if (!id) return std::unexpected(memberError(key, "not an identifier"));
  return std::optional<SyncUuid>(*id);
}

std::expected<SyncUuid, JSONError> requiredUuid(const JSONObject& o, std::string_view key) {
  auto id = optionalUuid(o, key);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(memberError(key, "required member missing or null"));
  return **id;
}

// Copies the members whose names are not in known. It looks at the object itself, not through
// member, so an unknown member holding null is kept, while a known optional holding null is
// dropped on the next encode. A known key missing from the list would be written twice by
// encodeTo.
template <size_t N>
std::expected<UnknownFields, JSONError> unknownMembers(const JSONObject& o, const std::array<std::string_view, N>& known) {
  UnknownFields out;
  for (const auto& [name, value] : o) {
    AnyCodingKey key(name);
    if (std::find(known.begin(), known.end(), std::string_view(key.stringValue)) == known.end())
      out.emplace(key.stringValue, value);
  }
  return out;
}

// raw[i] is the text of the enumerator whose value is i, so the order must follow the enum's
// declaration, with values running from 0 without gaps. Entry 0 also serves as the reading of
// unrecognised text in typedRead.
template <class E>
struct EnumTable;
template <>
struct EnumTable<SyncHost::ConnectionMethod> {
  static constexpr std::array<std::string_view, 2> raw = {"ssh", "mosh"};
};
template <>
struct EnumTable<SyncHost::PredictionMode> {
  static constexpr std::array<std::string_view, 3> raw = {"adaptive", "always", "never"};
};
template <>
struct EnumTable<SyncHost::AuthMethod> {
  static constexpr std::array<std::string_view, 4> raw = {"password", "key", "keyboardInteractive", "none"};
};
template <>
struct EnumTable<SyncHost::PasswordStorage> {
  static constexpr std::array<std::string_view, 2> raw = {"save", "prompt"};
};
template <>
struct EnumTable<HostPlatform> {
  static constexpr std::array<std::string_view, 6> raw = {"generic", "debian", "rhel", "alpine", "arch", "docker"};
};
template <>
struct EnumTable<SyncNamespace> {
  static constexpr std::array<std::string_view, 6> raw = {"hosts",    "scripts",  "drives",
                                                          "custom_templates", "settings", "vurn_hosts"};
};

// Unrecognised text reads as case 0, such as ssh or adaptive, which are also the texts decode
// fills in when the member is absent. The stored text is left alone.
template <class E>
E typedRead(const std::string& raw) {
  return fromRaw<E>(raw).value_or(static_cast<E>(0));
}

}  // namespace

// Matches exactly and by case: ssh is found at index 0, SSH gives nullopt.
template <class E>
std::optional<E> fromRaw(std::string_view raw) {
  const auto& table = EnumTable<E>::raw;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i] == raw) return static_cast<E>(i);
  return std::nullopt;
}

// Built on the first call, in table order, and kept for the life of the program, so the reference
// may be held.
template <class E>
const std::vector<E>& allCases() {
  static const std::vector<E> cases = [] {
    std::vector<E> v;
    for (size_t i = 0; i < EnumTable<E>::raw.size(); ++i) v.push_back(static_cast<E>(i));
    return v;
  }();
  return cases;
}

// The templates are defined in this source file, so each enum needs its explicit instantiations
// here or other translation units would fail to link. rawValue uses at, which throws
// std::out_of_range for a value outside the table; the view it returns points at a literal and
// does not expire.
#define SYNC_ENUM(E)                                                                      \
  std::string_view rawValue(E v) { return EnumTable<E>::raw.at(static_cast<size_t>(v)); } \
  template std::optional<E> fromRaw<E>(std::string_view);                                 \
  template const std::vector<E>& allCases<E>();
SYNC_ENUM(SyncHost::ConnectionMethod)
SYNC_ENUM(SyncHost::PredictionMode)
SYNC_ENUM(SyncHost::AuthMethod)
SYNC_ENUM(SyncHost::PasswordStorage)
SYNC_ENUM(HostPlatform)
SYNC_ENUM(SyncNamespace)
#undef SYNC_ENUM

const std::vector<SyncNamespace>& allSyncNamespaces() { return allCases<SyncNamespace>(); }

std::set<std::string> allNamespaces() {
  std::set<std::string> out;
  for (auto ns : allSyncNamespaces()) out.emplace(rawValue(ns));
  return out;
}

// ---- SyncUuid ----

std::optional<SyncUuid> SyncUuid::parse(std::string_view t) {
  // 32 hex digits and 4 dashes. Each group has an even number of digits, so reading t[i + 1] can
  // neither cross a dash nor pass the end.
  if (t.size() != 36) return std::nullopt;
  SyncUuid id;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

SyncUuid SyncUuid::random() {
  QByteArray raw = QUuid::createUuid().toRfc4122();
  SyncUuid id;
  std::copy_n(raw.constData(), 16, reinterpret_cast<char*>(id.bytes.data()));
  return id;
}

// Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits. Letters come
// out in upper case even if parse read lower case, so a decoded identifier may be respelled when
// encoded.
std::string SyncUuid::text() const {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 15]);
  }
  return out;
}

// ---- direct writing of records ----

namespace {

// One known member of a record, ready to be written.
struct KnownMember {
  // key and text are views and own nothing: the strings behind them must live until writeObject
  // returns.
  std::string_view key;
  enum class Kind { text, integer, boolean, real } kind = Kind::text;
  std::string_view text;
  int64_t integer = 0;
  bool boolean = false;
  double real = 0;
};

// Writes an object whose known members (`known`, sorted by key) and unknown members
// (sorted, never a known key) come out in one byte-ordered sequence.
void writeObject(std::string& out, const KnownMember* known, size_t count, const UnknownFields& unknown) {
  out.push_back('{');
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  auto it = unknown.begin();
  // Merges two sorted sequences. The extra step at i == count writes the unknown members that sort
  // after the last known key and never reads known[count]. Known id and name with unknown color
  // and zoom give color, id, name, zoom.
  for (size_t i = 0; i <= count; ++i) {
    for (; it != unknown.end() && (i == count || std::string_view(it->first) < known[i].key); ++it) {
      sep();
      appendJSONString(out, it->first);
      out.push_back(':');
      it->second.dumpTo(out);
    }
    if (i == count) break;
    const KnownMember& m = known[i];
    sep();
    appendJSONString(out, m.key);
    out.push_back(':');
    switch (m.kind) {
      case KnownMember::Kind::text: appendJSONString(out, m.text); break;
      case KnownMember::Kind::integer: out += std::to_string(m.integer); break;
      case KnownMember::Kind::boolean: out += m.boolean ? "true" : "false"; break;
      case KnownMember::Kind::real: appendJSONDouble(out, m.real); break;
    }
  }
  out.push_back('}');
}

KnownMember textMember(std::string_view key, std::string_view value) { return KnownMember{key, KnownMember::Kind::text, value}; }

// A point in time: whole seconds as an integer (they read back as the same instant).
JSONValue timeValue(double seconds) {
  // Within 9.0e15, which is below 2^53, each whole double converts to an integer and back exactly.
  // 1700000000.0 becomes the integer 1700000000, 1700000000.5 stays a real, and infinity fails the
  // range test although modf gives it a zero fraction.
  double whole;
  if (std::modf(seconds, &whole) == 0 && whole >= -9.0e15 && whole <= 9.0e15) return JSONValue(static_cast<int64_t>(whole));
  return JSONValue(seconds);
}

}  // namespace

// ---- SyncHost ----

SyncHost::SyncHost(SyncUuid id, std::string name_, std::string hostname_, int64_t port_, std::string user_,
                   ConnectionMethod connectionMethod, std::optional<std::string> moshServerPath_,
                   PredictionMode predictionMode, AuthMethod authMethod, PasswordStorage passwordStorage,
                   bool syncPassword_, std::optional<SyncUuid> keyFileID_, std::optional<std::string> hostKeyFingerprint_,
                   std::optional<SyncUuid> scriptID_, HostPlatform platform, std::optional<SyncUuid> proxyJumpID_)
    : name(std::move(name_)),
      hostname(std::move(hostname_)),
      port(port_),
      user(std::move(user_)),
      moshServerPath(std::move(moshServerPath_)),
      syncPassword(syncPassword_),
      keyFileID(keyFileID_),
      hostKeyFingerprint(std::move(hostKeyFingerprint_)),
      scriptID(scriptID_),
      proxyJumpID(proxyJumpID_),
      id_(id) {
  setConnectionMethod(connectionMethod);
  setPredictionMode(predictionMode);
  setAuthMethod(authMethod);
  setPasswordStorage(passwordStorage);
  setPlatform(platform);
}

// Each call draws a new random identifier, so two blank hosts do not compare equal.
SyncHost SyncHost::blank() {
  return SyncHost(SyncUuid::random(), "", "", 22, "", ConnectionMethod::ssh, std::nullopt, PredictionMode::adaptive,
                  AuthMethod::password, PasswordStorage::save, true, std::nullopt, std::nullopt, std::nullopt,
                  HostPlatform::generic, std::nullopt);
}

// A decoded "telnet" reads as ssh here but is encoded as "telnet" again. Setting the value just
// read would replace the text with "ssh" and lose it. The other typed pairs below work the same
// way.
SyncHost::ConnectionMethod SyncHost::connectionMethod() const { return typedRead<ConnectionMethod>(connectionMethodRaw_); }
void SyncHost::setConnectionMethod(ConnectionMethod m) { connectionMethodRaw_ = rawValue(m); }
SyncHost::PredictionMode SyncHost::predictionMode() const { return typedRead<PredictionMode>(predictionModeRaw_); }
void SyncHost::setPredictionMode(PredictionMode m) { predictionModeRaw_ = rawValue(m); }
SyncHost::AuthMethod SyncHost::authMethod() const { return typedRead<AuthMethod>(authMethodRaw_); }
void SyncHost::setAuthMethod(AuthMethod m) { authMethodRaw_ = rawValue(m); }
SyncHost::PasswordStorage SyncHost::passwordStorage() const { return typedRead<PasswordStorage>(passwordStorageRaw_); }
void SyncHost::setPasswordStorage(PasswordStorage s) { passwordStorageRaw_ = rawValue(s); }
HostPlatform SyncHost::platform() const { return typedRead<HostPlatform>(platformRaw_); }
void SyncHost::setPlatform(HostPlatform p) { platformRaw_ = rawValue(p); }

std::expected<SyncHost, JSONError> SyncHost::decode(const JSONValue& value) {
  const JSONObject* o = value.asObject();
  if (!o) return std::unexpected(JSONError{"expected a host object", {}});
  SyncHost h;
// Evaluates expr once, then either returns its error from the enclosing function or moves the
// value into dst. The do and while make it one statement. Script::decode uses it too, so it stays
// defined until then.
#define TRY(dst, expr)                                    \
  do {                                                    \
    auto r_ = (expr);                                     \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    dst = std::move(*r_);                                 \
  } while (0)
  TRY(h.id_, requiredUuid(*o, "id"));
  TRY(h.name, requiredString(*o, "name"));
  TRY(h.hostname, requiredString(*o, "hostname"));
  const JSONValue* port = member(*o, "port");
  if (!port) return std::unexpected(memberError("port", "required member missing or null"));
  // The parser folds whole numbers to integers, so 22.0 in the text passes while 22.5 and "22"
  // fail.
  if (!port->asInt()) return std::unexpected(memberError("port", "expected an integer"));
  h.port = *port->asInt();
  TRY(h.user, requiredString(*o, "user"));
  // Reused for each optional text: TRY assigns the whole optional, so an absent member clears the
  // value of the one before.
  std::optional<std::string> s;
  TRY(s, optionalString(*o, "connectionMethod"));
  // The default is stored as text, so the next encode writes the member even where the input
  // lacked it.
  h.connectionMethodRaw_ = s.value_or("ssh");
  TRY(h.moshServerPath, optionalString(*o, "moshServerPath"));
  TRY(s, optionalString(*o, "predictionMode"));
  h.predictionModeRaw_ = s.value_or("adaptive");
  TRY(s, optionalString(*o, "authMethod"));
  h.authMethodRaw_ = s.value_or("password");
  TRY(s, optionalString(*o, "passwordStorage"));
  h.passwordStorageRaw_ = s.value_or("save");
  if (const JSONValue* sp = member(*o, "syncPassword")) {
    if (!sp->asBool()) return std::unexpected(memberError("syncPassword", "expected a Boolean"));
    h.syncPassword = *sp->asBool();
  }
  TRY(h.keyFileID, optionalUuid(*o, "keyFileID"));
  TRY(h.hostKeyFingerprint, optionalString(*o, "hostKeyFingerprint"));
  TRY(h.scriptID, optionalUuid(*o, "scriptID"));
  TRY(s, optionalString(*o, "platform"));
  h.platformRaw_ = s.value_or("generic");
  TRY(h.proxyJumpID, optionalUuid(*o, "proxyJumpID"));
  TRY(h.unknownFields_, unknownMembers(*o, kKnownKeys));
  return h;
}

JSONValue SyncHost::encode() const {
  // Starting from the unknown members lets the known ones overwrite on a clash. Optional members
  // without a value are left out, not written as null.
  JSONObject o = unknownFields_;
  o["id"] = id_.text();
  o["name"] = name;
  o["hostname"] = hostname;
  o["port"] = port;
  o["user"] = user;
  o["connectionMethod"] = connectionMethodRaw_;
  if (moshServerPath) o["moshServerPath"] = *moshServerPath;
  o["predictionMode"] = predictionModeRaw_;
  o["authMethod"] = authMethodRaw_;
  o["passwordStorage"] = passwordStorageRaw_;
  o["syncPassword"] = syncPassword;
  if (keyFileID) o["keyFileID"] = keyFileID->text();
  if (hostKeyFingerprint) o["hostKeyFingerprint"] = *hostKeyFingerprint;
  if (scriptID) o["scriptID"] = scriptID->text();
  o["platform"] = platformRaw_;
  if (proxyJumpID) o["proxyJumpID"] = proxyJumpID->text();
  return JSONValue(std::move(o));
}

// Gives the same text as encode().dump() without building the object, so the two must be changed
// together.
void SyncHost::encodeTo(std::string& out) const {
  // Named strings, since the entries below only hold views: a temporary from text() would be gone
  // before writeObject reads it.
  const std::string idText = id_.text();
  const std::string keyFile = keyFileID ? keyFileID->text() : std::string();
  const std::string script = scriptID ? scriptID->text() : std::string();
  const std::string jump = proxyJumpID ? proxyJumpID->text() : std::string();
  // Room for the known members when all optional ones are present; another member needs a larger
  // array. Entries must be added in byte order of their keys, where upper case sorts first:
  // hostKeyFingerprint precedes hostname because K is below n.
  KnownMember known[16];
  size_t n = 0;
  known[n++] = textMember("authMethod", authMethodRaw_);
  known[n++] = textMember("connectionMethod", connectionMethodRaw_);
  if (hostKeyFingerprint) known[n++] = textMember("hostKeyFingerprint", *hostKeyFingerprint);
  known[n++] = textMember("hostname", hostname);
  known[n++] = textMember("id", idText);
  if (keyFileID) known[n++] = textMember("keyFileID", keyFile);
  if (moshServerPath) known[n++] = textMember("moshServerPath", *moshServerPath);
  known[n++] = textMember("name", name);
  known[n++] = textMember("passwordStorage", passwordStorageRaw_);
  known[n++] = textMember("platform", platformRaw_);
  known[n++] = KnownMember{"port", KnownMember::Kind::integer, {}, port};
  known[n++] = textMember("predictionMode", predictionModeRaw_);
  if (proxyJumpID) known[n++] = textMember("proxyJumpID", jump);
  if (scriptID) known[n++] = textMember("scriptID", script);
  known[n++] = KnownMember{"syncPassword", KnownMember::Kind::boolean, {}, 0, syncPassword};
  known[n++] = textMember("user", user);
  writeObject(out, known, n, unknownFields_);
}

namespace {
bool optStrEq(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || syncStringEqual(*a, *b));
}
size_t optStrHash(size_t h, const std::optional<std::string>& s) {
  h = mixHash(h, s.has_value());
  return s ? mixHash(h, syncStringHash(*s)) : h;
}
// Hashes the 16 raw bytes. A plain SyncUuid converts to the optional, which is how id_ is passed.
size_t optIdHash(size_t h, const std::optional<SyncUuid>& id) {
  h = mixHash(h, id.has_value());
  return id ? mixHash(h, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id->bytes.data()), 16))) : h;
}
size_t fieldsHash(size_t h, const UnknownFields& f) { return mixHash(h, JSONValue(f).hash()); }
}  // namespace

// Strings match by normalised form. Enum choices are compared by raw text, so hosts storing
// "telnet" and "ssh" differ though both read as ssh.
bool operator==(const SyncHost& a, const SyncHost& b) {
  return a.id_ == b.id_ && syncStringEqual(a.name, b.name) && syncStringEqual(a.hostname, b.hostname) &&
         a.port == b.port && syncStringEqual(a.user, b.user) && optStrEq(a.moshServerPath, b.moshServerPath) &&
         a.syncPassword == b.syncPassword && a.keyFileID == b.keyFileID &&
         optStrEq(a.hostKeyFingerprint, b.hostKeyFingerprint) && a.scriptID == b.scriptID &&
         a.proxyJumpID == b.proxyJumpID && syncStringEqual(a.connectionMethodRaw_, b.connectionMethodRaw_) &&
         syncStringEqual(a.predictionModeRaw_, b.predictionModeRaw_) &&
         syncStringEqual(a.authMethodRaw_, b.authMethodRaw_) &&
         syncStringEqual(a.passwordStorageRaw_, b.passwordStorageRaw_) &&
         syncStringEqual(a.platformRaw_, b.platformRaw_) && a.unknownFields_ == b.unknownFields_;
}

// Must cover no field that operator== ignores, and must hash strings by syncStringHash, or equal
// hosts could hash differently. The mixing depends on order, so the fields keep fixed places.
size_t SyncHost::hash() const {
  size_t h = optIdHash(0, id_);
  for (const std::string* s : {&name, &hostname}) h = mixHash(h, syncStringHash(*s));
  h = mixHash(h, std::hash<int64_t>{}(port));
  h = mixHash(h, syncStringHash(user));
  h = optStrHash(h, moshServerPath);
  h = mixHash(h, syncPassword);
  h = optIdHash(h, keyFileID);
  h = optStrHash(h, hostKeyFingerprint);
  h = optIdHash(h, scriptID);
  h = optIdHash(h, proxyJumpID);
  for (const std::string* s : {&connectionMethodRaw_, &predictionModeRaw_, &authMethodRaw_, &passwordStorageRaw_, &platformRaw_})
    h = mixHash(h, syncStringHash(*s));
  return fieldsHash(h, unknownFields_);
}

// ---- Script ----

Script::Script(SyncUuid id, std::string name_, std::string content_, double createdAt_)
    : name(std::move(name_)), content(std::move(content_)), createdAt(createdAt_), id_(id) {}

std::expected<Script, JSONError> Script::decode(const JSONValue& value) {
  const JSONObject* o = value.asObject();
  if (!o) return std::unexpected(JSONError{"expected a script object", {}});
  Script s;
  TRY(s.id_, requiredUuid(*o, "id"));
  TRY(s.name, requiredString(*o, "name"));
  TRY(s.content, requiredString(*o, "content"));
  const JSONValue* at = member(*o, "createdAt");
  if (!at) return std::unexpected(memberError("createdAt", "required member missing or null"));
  // Both kinds are needed: the parser hands whole seconds over as an integer and fractions as a
  // real.
  if (auto* i = at->asInt()) s.createdAt = static_cast<double>(*i);
  else if (auto* d = at->asDouble()) s.createdAt = *d;
  else return std::unexpected(memberError("createdAt", "expected a number of seconds"));
  TRY(s.unknownFields_, unknownMembers(*o, kKnownKeys));
#undef TRY
  return s;
}

JSONValue Script::encode() const {
  JSONObject o = unknownFields_;
  o["id"] = id_.text();
  o["name"] = name;
  o["content"] = content;
  o["createdAt"] = timeValue(createdAt);
  return JSONValue(std::move(o));
}

void Script::encodeTo(std::string& out) const {
  const std::string idText = id_.text();
  JSONValue at = timeValue(createdAt);
  KnownMember known[4];
  known[0] = textMember("content", content);
  // timeValue yields either an integer or a real, so when asInt is null asDouble is not.
  known[1] = at.asInt() ? KnownMember{"createdAt", KnownMember::Kind::integer, {}, *at.asInt()}
                        : KnownMember{"createdAt", KnownMember::Kind::real, {}, 0, false, *at.asDouble()};
  known[2] = textMember("id", idText);
  known[3] = textMember("name", name);
  writeObject(out, known, 4, unknownFields_);
}

bool operator==(const Script& a, const Script& b) {
  return a.id_ == b.id_ && syncStringEqual(a.name, b.name) && syncStringEqual(a.content, b.content) &&
         a.createdAt == b.createdAt && a.unknownFields_ == b.unknownFields_;
}

size_t Script::hash() const {
  size_t h = optIdHash(0, id_);
  h = mixHash(h, syncStringHash(name));
  h = mixHash(h, syncStringHash(content));
  // Both zeros compare equal, so -0.0 is hashed as 0.0 to match operator==.
  h = mixHash(h, std::hash<double>{}(createdAt == 0 ? 0.0 : createdAt));
  return fieldsHash(h, unknownFields_);
}

// ---- SyncCoding ----

std::string SyncCoding::encode(const JSONValue& value) { return value.dump(); }
// Decoding and encoding again normalises the text: {"b":1e3, "a":2} comes back as
// {"a":2,"b":1000}.
std::expected<JSONValue, JSONError> SyncCoding::decode(std::string_view bytes) { return JSONValue::parse(bytes); }

