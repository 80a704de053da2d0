#pragma once
// The three-way merge of a configuration document: the base both sides started from, the
// local copy and the server's copy.
//
// - A side equal to the base takes the other side.
// - Arrays merge element by element, elements matched by their "id" member (compared in
//   upper case; elements without one by their whole value): an element changed on one
//   side only takes that change; changed on both sides, its members merge the same way and
//   a member changed differently on both sides keeps the local value (a conflict); a change
//   beats a deletion; additions of both sides are kept, in the server's order and then
//   the local order.
// - Without a base: the union of both arrays, the server's copy for common elements.
// - Any other shape changed on both sides takes the side `prefer` names (a conflict).
#include <optional>
#include <set>
#include <string>

#include "BrolvaneSync/JSONValue.hpp"

struct MergeResult {
  JSONValue value;
  bool conflict = false;  // a change of the local side was given up or overruled
};

enum class MergePreference { server, local };

// `local` and `server` are taken by value: their elements move into the result.
MergeResult mergeDocuments(const std::optional<JSONValue>& base, JSONValue local, JSONValue server,
                           MergePreference prefer);

// The key an array element is matched by: "id:" and its "id" member in upper case, or
// "value:" and the whole element for an element without one.
std::string documentElementKey(const JSONValue& element);
// The keys of an array document's elements; none for a document of another shape.
std::set<std::string> documentElementKeys(const JSONValue& doc);
// An array document without the elements whose key is in `keys`; another shape as it is.
JSONValue withoutElements(JSONValue doc, const std::set<std::string>& keys);
