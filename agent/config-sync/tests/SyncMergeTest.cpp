// The three-way merge of configuration documents.
#include <gtest/gtest.h>

#include "BrolvaneSync/SyncMerge.hpp"

namespace {

// A parse failure is recorded but does not stop the test, because EXPECT only marks it as failed.
// The function then returns a default-constructed value, so a typing error in a table row shows up
// as the printed text first and as a merge mismatch second.
JSONValue doc(std::string_view text) {
  auto v = JSONValue::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JSONValue();
}

// One merge to run: the documents are JSON text that the test turns into values with doc(), and
// conflict is the flag the merge must report beside its value.
struct MergeCase {
  const char* name;
  const char* base;  // nullptr: no base
  const char* local;
  const char* server;
  const char* expected;
  bool conflict;
};

// Only one row expects a conflict: n goes from 1 to 2 locally and to 3 on the server, so one edit
// has to be lost. A deletion that meets a change is settled in favour of the change without
// raising the flag.
TEST(SyncMergeTest, Table) {
  const MergeCase cases[] = {
      {"local unchanged takes server", R"([{"id":"A","n":1}])", R"([{"id":"A","n":1}])", R"([{"id":"A","n":2}])",
       R"([{"id":"A","n":2}])", false},
      {"server unchanged takes local", R"([{"id":"A","n":1}])", R"([{"id":"A","n":3}])", R"([{"id":"A","n":1}])",
       R"([{"id":"A","n":3}])", false},
      {"different members of one record", R"([{"id":"A","n":1,"m":1}])", R"([{"id":"A","n":2,"m":1}])",
       R"([{"id":"A","n":1,"m":5}])", R"([{"id":"A","m":5,"n":2}])", false},
      {"same member on both: local wins", R"([{"id":"A","n":1}])", R"([{"id":"A","n":2}])", R"([{"id":"A","n":3}])",
       R"([{"id":"A","n":2}])", true},
      {"same change on both", R"([{"id":"A","n":1},{"id":"B"}])", R"([{"id":"A","n":2}])", R"([{"id":"A","n":2},{"id":"B"}])",
       R"([{"id":"A","n":2}])", false},
      {"local deletion, server untouched", R"([{"id":"A"},{"id":"B"}])", R"([{"id":"B"}])", R"([{"id":"A"},{"id":"B"},{"id":"C"}])",
       R"([{"id":"B"},{"id":"C"}])", false},
      {"server change beats local deletion", R"([{"id":"A","n":1},{"id":"B"}])", R"([{"id":"B"},{"id":"D"}])",
       R"([{"id":"A","n":2},{"id":"B"}])", R"([{"id":"A","n":2},{"id":"B"},{"id":"D"}])", false},
      {"local change beats server deletion", R"([{"id":"A","n":1},{"id":"B"}])", R"([{"id":"A","n":2},{"id":"B"}])",
       R"([{"id":"B"},{"id":"C"}])", R"([{"id":"B"},{"id":"C"},{"id":"A","n":2}])", false},
      {"additions: server order then local", R"([{"id":"A"}])", R"([{"id":"L1"},{"id":"A"},{"id":"L2"}])",
       R"([{"id":"S1"},{"id":"A"},{"id":"S2"}])", R"([{"id":"S1"},{"id":"A"},{"id":"S2"},{"id":"L1"},{"id":"L2"}])", false},
      {"ids match in either case", R"([{"id":"aa","n":1,"m":1}])", R"([{"id":"AA","n":2,"m":1}])",
       R"([{"id":"aa","n":1,"m":2}])", R"([{"id":"AA","m":2,"n":2}])", false},
      {"no base: union, server copy for common ids", nullptr, R"([{"id":"A","n":1},{"id":"L"}])",
       R"([{"id":"S"},{"id":"A","n":2}])", R"([{"id":"S"},{"id":"A","n":2},{"id":"L"}])", false},
      {"member removed on one side", R"([{"id":"A","x":1,"n":1}])", R"([{"id":"A","n":2}])", R"([{"id":"A","x":1,"n":1,"y":3}])",
       R"([{"id":"A","n":2,"y":3}])", false},
      {"unknown member of a newer client survives", R"([{"id":"A","n":1}])", R"([{"id":"A","n":2}])",
       R"([{"id":"A","n":1,"future":{"k":[1]}}])", R"([{"future":{"k":[1]},"id":"A","n":2}])", false},
      {"elements without an id", R"([1,2])", R"([1,2,3])", R"([0,1,2])", R"([0,1,2,3])", false},
      {"other shapes on a write answer: local", R"({"a":1})", R"({"a":2})", R"({"a":3})", R"({"a":2})", false},
      {"both emptied", R"([{"id":"A"}])", R"([])", R"([])", R"([])", false},
  };
  for (const auto& c : cases) {
    // An empty optional is not the same as an empty array. Without a base, a record found on one
    // side only cannot be told from a deletion on the other, so that row expects a union.
    std::optional<JSONValue> base;
    if (c.base) base = doc(c.base);
    MergeResult r = mergeDocuments(base, doc(c.local), doc(c.server), MergePreference::local);
    // The expected text goes through the same parse and dump as the result, so its spacing cannot
    // matter. Array order still does, which is what the rows on additions check.
    EXPECT_EQ(r.value.dump(), doc(c.expected).dump()) << c.name;
    EXPECT_EQ(r.conflict, c.conflict) << c.name;
  }
}

TEST(SyncMergeTest, OtherShapesOnAPullFollowTheServer) {
  // Without a base nothing shows that the local 2 was an edit, so the server's 3 replaces it and
  // no conflict is reported.
  auto r = mergeDocuments(std::nullopt, doc(R"({"a":2})"), doc(R"({"a":3})"), MergePreference::server);
  EXPECT_EQ(r.value.dump(), R"({"a":3})");
  EXPECT_FALSE(r.conflict);
  // With base 1 both sides have changed the document, to 2 and to 3. The server still wins, but
  // the lost local edit now has to be reported.
  r = mergeDocuments(doc(R"({"a":1})"), doc(R"({"a":2})"), doc(R"({"a":3})"), MergePreference::server);
  EXPECT_EQ(r.value.dump(), R"({"a":3})");
  EXPECT_TRUE(r.conflict);
}

TEST(SyncMergeTest, RepeatedIdsAreAllKept) {
  // The second A is 2 in the base, 3 locally and 2 on the server, so only the local side changed
  // it and 3 is kept. A merge that used the id as a unique key would fold the two A records into
  // one.
  auto r = mergeDocuments(doc(R"([{"id":"A","n":1},{"id":"A","n":2}])"), doc(R"([{"id":"A","n":1},{"id":"A","n":3}])"),
                          doc(R"([{"id":"A","n":1},{"id":"A","n":2},{"id":"B"}])"), MergePreference::local);
  EXPECT_EQ(r.value.dump(), R"([{"id":"A","n":1},{"id":"A","n":3},{"id":"B"}])");
}

}  // namespace
