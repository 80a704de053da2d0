/*
 * Merges a local and a server copy of a JSON document against an optional base copy, and gives
 * array elements keys by which the same element is found in each copy. mergeDocuments first
 * settles the cases where one side is unchanged or both agree. Otherwise it pairs array elements
 * by key and hands them to mergeElement, which passes objects changed on both sides to
 * mergeMembers. Both levels report clashes they settle for the local side through one shared flag.
 */
#include "BrolvaneSync/SyncMerge.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

// The prefix is upper-cased with the id, so {"id":"ab-1"} gives ID:AB-1 and cannot meet a value:
// key. An element without a string id is known by its whole text, so editing it gives it a new
// key.
std::string documentElementKey(const JSONValue& e) {
  if (auto* o = e.asObject()) {
    auto it = o->find("id");
    if (it != o->end() && it->second.asString()) {
      std::string k = "id:" + *it->second.asString();
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return k;
    }
  }
  return "value:" + e.dump();
}

std::set<std::string> documentElementKeys(const JSONValue& doc) {
  std::set<std::string> out;
  if (auto* a = doc.asArray())
    for (const auto& e : *a) out.insert(documentElementKey(e));
  return out;
}

JSONValue withoutElements(JSONValue doc, const std::set<std::string>& keys) {
  if (auto* a = doc.asArray()) std::erase_if(*a, [&](const JSONValue& e) { return keys.count(documentElementKey(e)) > 0; });
  return doc;
}

namespace {

// Holds pointers into the array given to keyed, which must not grow or shrink while they are in
// use.
struct Keyed {
  std::vector<std::pair<std::string, JSONValue*>> order;
  std::unordered_map<std::string, JSONValue*> byKey;
  JSONValue* find(const std::string& k) const {
    auto it = byKey.find(k);
    return it == byKey.end() ? nullptr : it->second;
  }
};

// Repeated keys within one array stay apart by their occurrence.
Keyed keyed(JSONArray& a) {
  Keyed out;
  out.order.reserve(a.size());
  out.byKey.reserve(a.size());
  std::unordered_map<std::string, int> seen;
  for (auto& e : a) {
    std::string k = documentElementKey(e);
    // Three elements with key K become K, K#1 and K#2, so a repeat is paired with the
    // same-numbered repeat in the other copies.
    if (int n = seen[k]++; n > 0) k += "#" + std::to_string(n);
    out.order.emplace_back(k, &e);
    out.byKey.emplace(k, &e);
  }
  return out;
}

bool same(const JSONValue* a, const JSONValue* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

// Members of an element changed on both sides.
JSONValue mergeMembers(const JSONObject* base, const JSONObject& local, const JSONObject& server, bool& conflict) {
  JSONObject out;
  // Null means the side lacks the member. With base 22, local 22 and server 2222 the server's 2222
  // is taken; with local 23 instead, 23 stays and conflict is set. A member removed locally but
  // changed by the server also follows local, so it is dropped.
  auto pick = [&](const std::string& name) {
    const JSONValue* b = nullptr;
    if (base) {
      auto it = base->find(name);
      if (it != base->end()) b = &it->second;
    }
    auto li = local.find(name);
    auto si = server.find(name);
    const JSONValue* l = li == local.end() ? nullptr : &li->second;
    const JSONValue* s = si == server.end() ? nullptr : &si->second;
    const JSONValue* r;
    if (same(l, b)) r = s;
    else if (same(s, b) || same(l, s)) r = l;
    else {
      r = l;
      conflict = true;
    }
    if (r) out.emplace(name, *r);
  };
  for (const auto& [name, v] : local) pick(name);
  for (const auto& [name, v] : server)
    if (!local.count(name)) pick(name);
  if (base)
    for (const auto& [name, v] : *base)
      if (!local.count(name) && !server.count(name)) pick(name);
  return JSONValue(std::move(out));
}

// Returns null when the element is to be left out. The result points into l, s or scratch, and
// never into b, so the caller may move from it, and must do so before scratch is used again.
JSONValue* mergeElement(JSONValue* b, JSONValue* l, JSONValue* s, bool haveBase,
                              JSONValue& scratch, bool& conflict) {
  if (b) {
    if (!l && !s) return nullptr;
    if (!l) return same(s, b) ? nullptr : s;  // a change beats a deletion
    if (!s) return same(l, b) ? nullptr : l;
    if (same(l, b)) return s;
    if (same(s, b) || same(l, s)) return l;
  } else {
    if (!l) return s;
    if (!s) return l;
    if (!haveBase || same(l, s)) return s;  // no common history: the server's copy
  }
  if (l->asObject() && s->asObject()) {
    scratch = mergeMembers(b ? b->asObject() : nullptr, *l->asObject(), *s->asObject(), conflict);
    return &scratch;
  }
  conflict = true;
  return l;
}

}  // namespace

MergeResult mergeDocuments(const std::optional<JSONValue>& base, JSONValue local, JSONValue server,
                           MergePreference prefer) {
  if (base && local == *base) return {std::move(server), false};
  if (base && server == *base) return {std::move(local), false};
  if (local == server) return {std::move(local), false};

  const bool arrays = local.asArray() && server.asArray() && (!base || base->asArray());
  if (!arrays) {
    // prefer counts only on this path; arrays are merged without it.
    if (!base && prefer == MergePreference::server) return {std::move(server), false};
    return prefer == MergePreference::local ? MergeResult{std::move(local), false} : MergeResult{std::move(server), true};
  }

  // Elements are moved out of local and server as they are placed: each key is placed once.
  // The base is only compared with, never moved from.
  JSONArray noBase;
  JSONArray& baseArray = base ? const_cast<JSONArray&>(*base->asArray()) : noBase;
  const Keyed l = keyed(*local.asArray());
  const Keyed s = keyed(*server.asArray());
  const Keyed b = keyed(baseArray);
  MergeResult out{JSONValue(JSONArray{}), false};
  JSONArray& result = *out.value.asArray();
  result.reserve(l.order.size() + s.order.size());
  JSONValue scratch;
  auto emit = [&](const std::string& key) {
    JSONValue* r = mergeElement(b.find(key), l.find(key), s.find(key), base.has_value(), scratch, out.conflict);
    if (r) result.push_back(std::move(*r));
  };
  // Server order leads and local-only elements follow: with base [A, B], server [A, B] and local
  // [B, C, A] give A, B, C. Keys left only in the base were removed on both sides and are not
  // visited.
  for (const auto& [key, e] : s.order) emit(key);
  for (const auto& [key, e] : l.order)
    if (!s.find(key)) emit(key);
  return out;
}
