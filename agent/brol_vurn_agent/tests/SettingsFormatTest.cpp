// The user defaults: the JSON settings format and the store over it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QSettings>
#include <filesystem>
#include <limits>

#include "StateTestSupport.hpp"
#include "platform/settings/JsonSettingsFormat.hpp"
#include "platform/settings/UserDefaults.hpp"

namespace {
using state_test::TempHome;

// Only the permission bits are kept, so the file type and setuid bits never disturb a comparison.
// A path that cannot be examined gives -1, which no mode can equal, so a missing file fails the
// check instead of passing by chance.
int fileMode(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}


TEST(JsonSettingsFormat, EveryTypeOfTheTableComesBackWithItsType) {
  QVariantMap nested{{"n", 1}, {"s", QStringLiteral("x")}};
  QSettings::SettingsMap in;
  in["bool"] = true;
  in["int"] = 4859;
  in["negative"] = -7;
  // The cast comes before the shift, because a 32-bit int cannot be shifted by 40. The result,
  // 1099511627776, is past the int range, so it has to come back as a long long.
  in["big"] = qlonglong(1) << 40;
  in["u64"] = std::numeric_limits<qulonglong>::max();
  in["double"] = 2.0;
  in["text"] = QStringLiteral("dämon \"quoted\"");
  in["texts"] = QStringList{"a", "b"};
  in["mixed"] = QVariantList{1, QStringLiteral("a"), false};
  in["map"] = nested;
  // The length is given because the first byte is zero: without it the constructor would stop
  // there and yield an empty array instead of the four bytes 00 ff 7b 7d.
  in["bytes"] = QByteArray("\x00\xff{}", 4);
  in["group/key"] = QStringLiteral("grouped");
  const QByteArray text = json_settings::encode(in);

  QSettings::SettingsMap out;
  ASSERT_TRUE(json_settings::decode(text, out)) << text.toStdString();
  ASSERT_EQ(out.size(), in.size());
  struct Row {
    const char* key;
    QMetaType::Type type;
  };
  const Row rows[] = {{"bool", QMetaType::Bool},          {"int", QMetaType::Int},
                      {"negative", QMetaType::Int},       {"big", QMetaType::LongLong},
                      {"u64", QMetaType::ULongLong},      {"double", QMetaType::Double},
                      {"text", QMetaType::QString},       {"texts", QMetaType::QStringList},
                      {"mixed", QMetaType::QVariantList}, {"map", QMetaType::QVariantMap},
                      {"bytes", QMetaType::QByteArray},   {"group/key", QMetaType::QString}};
  // Type and value are checked separately, since QVariant compares numbers across types: an int 2
  // equals a double 2.0, and the value check alone would miss a lost type.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(out[r.key].typeId(), r.type);
    EXPECT_EQ(out[r.key], in[r.key]);
  }
  // 2.0 keeps its fraction in the file, so it reads back as a double.
  EXPECT_NE(text.indexOf("\"double\": 2.0"), -1) << text.toStdString();
  EXPECT_NE(text.indexOf("\"$bytes\""), -1);
}

TEST(JsonSettingsFormat, RefusesWhatIsNotAnObjectAndDeepNesting) {
  QSettings::SettingsMap out;
  for (const char* bad : {"", "[]", "null", "42", "{\"a\":", "{\"a\": 1} trailing", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json_settings::decode(QByteArray(bad), out));
  }
  // The brackets balance, so the text is well-formed JSON and its depth is the one reason left to
  // refuse it.
  QByteArray deep = "{\"k\":";
  for (int i = 0; i < json_settings::kMaxDepth + 2; ++i) deep += "[";
  for (int i = 0; i < json_settings::kMaxDepth + 2; ++i) deep += "]";
  deep += "}";
  EXPECT_FALSE(json_settings::decode(deep, out));
  EXPECT_TRUE(json_settings::decode("{\"a\": null, \"\": 1}", out));
  EXPECT_EQ(out.size(), 1);  // the empty key is dropped
  // The size is checked first because this subscript inserts a missing key: an absent "a" would
  // read as invalid here too.
  EXPECT_FALSE(out["a"].isValid());
}

TEST(UserDefaults, FolderIsPrivateAndTheFileIs0600FromItsFirstWrite) {
  TempHome home;
  // The path follows XDG_CONFIG_HOME, so TempHome has to exist before it is asked for.
  const QString path = UserDefaults::standardPath();
  EXPECT_EQ(path, home.q("config/brol-vurn/brol-vurn.json"));
  auto d = UserDefaults::open(path);
  d->set("cfToken", QStringLiteral("secret-token"));
  EXPECT_EQ(fileMode(home.q("config/brol-vurn")), 0700);
  EXPECT_EQ(fileMode(path), 0600);
  d->set("listenPort", 5000);
  EXPECT_EQ(fileMode(path), 0600);  // replaced by later writes, mode kept
  EXPECT_NE(state_test::readFile(path).indexOf("\"listenPort\": 5000"), -1);
}

TEST(UserDefaults, ReadsByKindOfValue) {
  TempHome home;
  const QString path = UserDefaults::standardPath();
  state_test::writeFile(path, R"({"yes": true, "no": false, "one": 1, "zero": 0, "text": "true", "falseText": "false",
      "empty": "", "half": 2.7, "digits": "5000", "list": ["a", "b"], "emptyList": [], "mixedList": ["a", 1],
      "nothing": null})");
  auto d = UserDefaults::open(path);
  struct Row {
    const char* key;
    bool plain;
    // Set for a real JSON true or false and empty otherwise, so a caller can tell a stored false
    // from 0, "false" or an absent key.
    std::optional<bool> object;
    qint64 integer;
  };
  // The columns are the key, then boolValue, boolObject and integer. The text "true" counts as
  // true but gives the integer 0, "5000" is parsed to 5000, and 2.7 loses its fraction and gives
  // 2.
  const Row rows[] = {
      {"yes", true, true, 1},          {"no", false, false, 0},      {"one", true, std::nullopt, 1},
      {"zero", false, std::nullopt, 0}, {"text", true, std::nullopt, 0}, {"falseText", false, std::nullopt, 0},
      {"empty", false, std::nullopt, 0}, {"half", true, std::nullopt, 2}, {"digits", true, std::nullopt, 5000},
      {"absent", false, std::nullopt, 0}, {"nothing", false, std::nullopt, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(d->boolValue(r.key), r.plain);
    EXPECT_EQ(d->boolObject(r.key), r.object);
    EXPECT_EQ(d->integer(r.key), r.integer);
  }
  EXPECT_EQ(d->string("text"), QStringLiteral("true"));
  EXPECT_EQ(d->string("one"), std::nullopt);
  EXPECT_EQ(d->string("absent"), std::nullopt);
  EXPECT_EQ(d->stringList("list"), (QStringList{"a", "b"}));
  EXPECT_EQ(d->stringList("emptyList"), QStringList{});
  // One element that is not a text voids the whole list, while an empty list is a value of its own
  // and not an absent one.
  EXPECT_EQ(d->stringList("mixedList"), std::nullopt);
  EXPECT_EQ(d->stringList("text"), std::nullopt);
}

TEST(UserDefaults, ValuesSurviveReopeningAndRemoval) {
  TempHome home;
  const QString path = UserDefaults::standardPath();
  {
    // Held in an inner scope so that this reference is gone before the path is opened again and
    // the values are read back.
    auto d = UserDefaults::open(path);
    d->set("allowlist", QStringList{"10.0.0.0/8"});
    d->set("offerDirect", false);
    d->set("gone", 1);
    d->remove("gone");
  }
  auto d = UserDefaults::open(path);
  EXPECT_EQ(d->stringList("allowlist"), QStringList{"10.0.0.0/8"});
  // Read with boolObject because boolValue gives false for an absent key as well.
  EXPECT_EQ(d->boolObject("offerDirect"), false);
  EXPECT_FALSE(d->contains("gone"));
}

TEST(UserDefaults, ACorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
  TempHome home;
  const QString path = UserDefaults::standardPath();
  state_test::writeFile(path, "{\"listenPort\": 5000, oops");
  std::vector<QString> lines;
  auto d = UserDefaults::open(path, [&](const QString& l) { lines.push_back(l); });
  EXPECT_FALSE(d->contains("listenPort"));
  d->set("listenPort", 6000);
  // Read after the new value was set, so it also shows that the later write left the copy alone.
  EXPECT_EQ(state_test::readFile(path + ".corrupt"), QByteArray("{\"listenPort\": 5000, oops"));
  // Fatal on a mismatch, since the next line reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].indexOf("not valid JSON"), -1);
  EXPECT_EQ(UserDefaults::open(path)->integer("listenPort"), 6000);
}
}  // namespace
