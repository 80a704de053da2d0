// The three-way merge: three JSON documents (base, local, server) separated by NUL bytes.
// No crash; a side equal to the base gives the other side; an element that only the local
// side changed (the server's copy equal to the base's) keeps the local value, and
// likewise for the server.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "BrolvaneSync/SyncMerge.hpp"

namespace {

// Elements by upper-cased "id"; none when an element has no id or an id repeats.
std::optional<std::map<std::string, JSONValue>> byId(const JSONValue& v) {
  const JSONArray* a = v.asArray();
  if (!a) return std::nullopt;
  std::map<std::string, JSONValue> out;
  for (const auto& e : *a) {
    const JSONObject* o = e.asObject();
    if (!o || !o->count("id") || !o->at("id").asString()) return std::nullopt;
    std::string id = *o->at("id").asString();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!out.emplace(id, e).second) return std::nullopt;
  }
  return out;
}

void checkOneSided(const JSONValue& base, const JSONValue& changed, const JSONValue& other, const JSONValue& result) {
  auto b = byId(base), c = byId(changed), o = byId(other), r = byId(result);
  if (!b || !c || !o || !r) return;
  for (const auto& [id, value] : *c) {
    auto bi = b->find(id);
    auto oi = o->find(id);
    if (bi == b->end() || oi == o->end()) continue;
    if (!(oi->second == bi->second) || value == bi->second) continue;
    auto ri = r->find(id);
    if (ri == r->end() || !(ri->second == value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = text.find('\0');
  if (first == std::string_view::npos) return 0;
  auto second = text.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  auto base = JSONValue::parse(text.substr(0, first));
  auto local = JSONValue::parse(text.substr(first + 1, second - first - 1));
  auto server = JSONValue::parse(text.substr(second + 1));
  if (!local || !server) return 0;
  for (auto prefer : {MergePreference::local, MergePreference::server}) {
    std::optional<JSONValue> b;
    if (base) b = *base;
    MergeResult r = mergeDocuments(b, *local, *server, prefer);
    if (!b) continue;
    if (*local == *b && !(r.value == *server)) std::abort();
    if (*server == *b && !(r.value == *local)) std::abort();
    checkOneSided(*b, *local, *server, r.value);
    checkOneSided(*b, *server, *local, r.value);
  }
  return 0;
}
