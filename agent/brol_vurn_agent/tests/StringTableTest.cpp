// The bundled string table as data: every language file has the same keys, the texts
// keep their key's placeholders and separators, and every literal text the sources
// hand to L()/Lf() is either a key or listed as untranslated.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include "ui/strings/BundledStrings.hpp"

namespace {

// The number of keys in a documents' file, the empty key included if the file has it. Adding or
// removing an entry means changing this number along with the five files.
constexpr size_t kEntries = 392;
// Indexes the texts of an entry, so the order has to be that of kBundledLanguages. The values are
// plain integers: t[fr] is t[1].
enum Lang { en, fr, es, ja, de };

// The macro has to expand to a string literal, which QStringLiteral needs at compile time.
const QString kSourceRoot = QStringLiteral(BROLVURN_SOURCE_DIR);

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. After a
// failure the caller gets an empty hash and its own checks go on. The message's parsed.error() is
// evaluated only when the check has failed, that is, when there is an error to read.
QHash<QString, QString> readStringFile(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
  auto parsed = parseStringFile(file.readAll());
  EXPECT_TRUE(parsed.has_value()) << qPrintable(path) << ": " << qPrintable(parsed.error());
  return parsed.value_or(QHash<QString, QString>{});
}

// A language's file of the documents' table, and of the texts of the Linux build.
QHash<QString, QString> stringFile(const char* lang) { return readStringFile(bundledStringFilePath(lang)); }
QHash<QString, QString> linuxFile(const char* lang) { return readStringFile(linuxStringFilePath(lang)); }

// The printf-style placeholders of a text, in order ("%%" is not one).
QStringList placeholders(const QString& text) {
  // The last set contains "%" so that "%%" is consumed as one match and dropped below. Without it
  // the second sign of "%%d" would be taken for the start of a "%d". From "100%% of %1$@" the
  // result is just "%1$@", with its position kept as part of the text.
  static const QRegularExpression re(QStringLiteral("%(?:\\d+\\$)?(?:ll|l|h|q)?[@dDuUxXsfi%]"));
  QStringList out;
  for (auto it = re.globalMatch(text); it.hasNext();) {
    const QString p = it.next().captured();
    if (p != QStringLiteral("%%")) out << p;
  }
  return out;
}

// Keys whose texts end in a separator because something is to follow them directly. The prefix
// test checks the spacing of these, and the label test leaves them out; a key ending in "：" that
// is not listed here is held to the label rules.
const QStringList kPrefixKeys = {
    QStringLiteral("创建失败："), QStringLiteral("登录失败："), QStringLiteral("注册失败："), QStringLiteral("操作失败："),
    QStringLiteral("已配置自备 Key："), QStringLiteral("发布失败："), QStringLiteral("检查更新失败："),
    QStringLiteral("上次同步："), QStringLiteral("同步失败："),
};

TEST(StringTableData, EveryLanguageHasTheSameKeysAndNoEmptyText) {
  // English serves as the reference: its size is checked against the constant, and each language's
  // keys are then compared with its keys.
  const auto english = stringFile("en");
  EXPECT_EQ(size_t(english.size()), kEntries);
  const auto keys = QSet<QString>(english.keyBegin(), english.keyEnd());
  for (const char* lang : kBundledLanguages) {
    const auto texts = stringFile(lang);
    // Comparing whole sets catches a key that is missing as well as one that is left over.
    EXPECT_EQ(QSet<QString>(texts.keyBegin(), texts.keyEnd()), keys) << lang;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
      if (it.key().isEmpty()) {
        EXPECT_EQ(it.value(), QString()) << lang << ": the empty key keeps the empty text";
      } else {
        EXPECT_FALSE(it.value().trimmed().isEmpty()) << lang << ": " << qPrintable(it.key());
      }
    }
  }
}

// Words that name a mechanism of the original platform, false on this one.
const QStringList kMacOnly = {QStringLiteral("macOS"), QStringLiteral("osascript"), QStringLiteral("⌘"),
                              QStringLiteral("⌥"),     QStringLiteral("⌃"),         QStringLiteral("⇧"),
                              QStringLiteral("系统设置")};

// Words that name a computer as the original platform's, or send the user to a menu bar
// this application has no place in: the application runs on any Linux computer and
// lives in the tray.
const QRegularExpression kPlatformNames(QStringLiteral(
    "\\bMac\\b|菜单栏|menu.bar|barre de menus|barra de menús|メニューバー|Menüleiste"));

// The texts this build shows in place of the original ones have all five languages, as
// the texts they replace had, and are true here: no macOS mechanism in any language.
TEST(StringTableData, LinuxTextsHaveEveryLanguageAndNameNoMacMechanism) {
  const auto english = linuxFile("en");
  // An empty file would let the loops below pass without checking a thing.
  EXPECT_GT(english.size(), 0);
  const auto keys = QSet<QString>(english.keyBegin(), english.keyEnd());
  const auto table = stringFile("en");
  // The two sets of files must not share a key, since they are merged into one table and one text
  // would hide the other. The size check in TheTableIsBuiltOnce rests on this too.
  for (const QString& key : keys) EXPECT_FALSE(table.contains(key)) << "also in the table: " << qPrintable(key);
  for (const char* lang : kBundledLanguages) {
    const auto texts = linuxFile(lang);
    EXPECT_EQ(QSet<QString>(texts.keyBegin(), texts.keyEnd()), keys) << lang;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
      EXPECT_FALSE(it.value().trimmed().isEmpty()) << lang << ": " << qPrintable(it.key());
      // Compared as ordered lists, so a translation that swaps "%1$@" and "%2$@" fails even though
      // both are present.
      EXPECT_EQ(placeholders(it.value()), placeholders(it.key())) << lang << ": " << qPrintable(it.key());
      // Holds for English as well: a text equal to its key counts as not translated.
      EXPECT_NE(it.value(), it.key()) << lang << ": not translated: " << qPrintable(it.key());
      for (const QString& word : kMacOnly) {
        EXPECT_FALSE(it.key().contains(word)) << qPrintable(it.key());
        EXPECT_FALSE(it.value().contains(word)) << lang << ": " << qPrintable(it.value());
      }
    }
  }
}

TEST(StringTableData, TextsKeepTheirKeysPlaceholders) {
  int formats = 0;
  for (const char* lang : kBundledLanguages) {
    const auto texts = stringFile(lang);
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
      EXPECT_EQ(placeholders(it.value()), placeholders(it.key())) << lang << ": " << qPrintable(it.key());
      // Counted in the first language's pass alone, so a key counts once and not once per
      // language.
      if (lang == kBundledLanguages[0] && !placeholders(it.key()).isEmpty()) ++formats;
    }
  }
  // The fixed count guards the comparison above: if the pattern stopped matching, both sides would
  // be empty lists and still be equal. It changes when an entry with placeholders is added or
  // removed.
  EXPECT_EQ(formats, 12);
}

TEST(StringTableData, PrefixesEndWithTheirLanguagesSeparator) {
  const auto table = bundledStringTable();
  for (const QString& key : kPrefixKeys) {
    // Fatal on failure, because the lines below read the entry.
    ASSERT_TRUE(table.contains(key)) << qPrintable(key);
    const BundledTexts& t = table[key];
    // These three end with a colon and one space, as in "Sign-in failed: ", since what follows is
    // appended without a space of its own.
    for (Lang l : {en, es, de}) {
      EXPECT_TRUE(t[l].endsWith(QStringLiteral(": ")) && !t[l].endsWith(QStringLiteral("  ")))
          << kBundledLanguages[l] << ": \"" << qPrintable(t[l]) << "\"";
    }
    // French sets a space before the colon too, and the second condition refuses a doubled one
    // there.
    EXPECT_TRUE(t[fr].endsWith(QStringLiteral(" : ")) && !t[fr].endsWith(QStringLiteral("  : ")))
        << "fr: \"" << qPrintable(t[fr]) << "\"";
    // The full-width colon carries its own spacing, so no space may come after it.
    EXPECT_TRUE(t[ja].endsWith(QStringLiteral("："))) << "ja: \"" << qPrintable(t[ja]) << "\"";
  }
}

TEST(StringTableData, LabelsEndWithAColonAndNoSpace) {
  int labels = 0;
  const auto table = bundledStringTable();
  for (auto it = table.cbegin(); it != table.cend(); ++it) {
    // A label is recognised by its key, which ends in the full-width colon, and not by its texts,
    // since those are what is being checked.
    if (!it.key().endsWith(QStringLiteral("：")) || kPrefixKeys.contains(it.key())) continue;
    ++labels;
    for (size_t l = 0; l < kBundledLanguages.size(); ++l) {
      const QString& text = it.value()[l];
      // The last character has to be the colon, so a trailing space fails. The full-width form is
      // accepted in Japanese alone; a key's own "：" left in a French text would be reported.
      const bool colon = text.endsWith(u':') || (l == ja && text.endsWith(QStringLiteral("：")));
      EXPECT_TRUE(colon) << kBundledLanguages[l] << ": \"" << qPrintable(text) << "\"";
    }
  }
  // Keeps the loop from passing with no label found, and changes when a label is added or removed.
  EXPECT_EQ(labels, 12);
}

TEST(StringTableData, EntriesGivenInEveryLanguage) {
  struct Given {
    const char* key;
    // In the order of kBundledLanguages: English, French, Spanish, Japanese, German.
    std::array<const char*, 5> texts;
  };
  // Whole texts compared character by character, so rewording one of these translations in its
  // file means changing it here as well.
  const Given given[] = {
      {"远程桌面", {"Remote Desktop", "Bureau distant", "Escritorio remoto", "リモートデスクトップ", "Remotedesktop"}},
      {"%@ 正在远程查看/控制这台 Mac。",
       {"%@ is now viewing/controlling this Mac.", "%@ visionne/contrôle ce Mac à distance.",
        "%@ está viendo/controlando este Mac de forma remota.", "%@ がこの Mac を遠隔で表示/操作しています。",
        "%@ sieht/steuert diesen Mac jetzt aus der Ferne."}},
      {"%d 台设备已连接",
       {"%d device(s) connected", "%d appareil(s) connecté(s)", "%d dispositivo(s) conectado(s)", "%d 台のデバイスが接続中",
        "%d Gerät(e) verbunden"}},
      {"剩 %d 天", {"%dd left", "%d j restants", "quedan %d días", "残り %d 日", "%d Tag(e) übrig"}},
      {"在系统设置中勾选 Brolvane Vurn，然后点下方重试。",
       {"Enable Brolvane Vurn in System Settings, then tap Retry.",
        "Cochez Brolvane Vurn dans les Réglages système, puis touchez Réessayer ci-dessous.",
        "Activa Brolvane Vurn en Ajustes del Sistema y luego pulsa Reintentar abajo.",
        "システム設定で Brolvane Vurn にチェックを入れ、下の再試行をタップしてください。",
        "Aktiviere Brolvane Vurn in den Systemeinstellungen und tippe dann unten auf Erneut versuchen."}},
      {"登录失败：",
       {"Sign-in failed: ", "Échec de la connexion : ", "Error al iniciar sesión: ", "ログインに失敗しました：",
        "Anmeldung fehlgeschlagen: "}},
      {"开启后，登录同一账号的 iPhone/iPad 可查看并控制这台 Mac（默认监听端口 4859）。也可以稍后在菜单栏面板中开启，或先调整端口等设置。",
       {"When on, iPhone/iPad signed in to the same account can view and control this Mac (default port 4859). You can "
        "also turn it on later from the menu-bar panel, or adjust the port and other settings first.",
        "Une fois activé, un iPhone/iPad connecté au même compte peut consulter et contrôler ce Mac (port d'écoute par "
        "défaut 4859). Vous pouvez aussi l'activer plus tard depuis le panneau de la barre de menus, ou ajuster d'abord "
        "le port et d'autres réglages.",
        "Al activarlo, los iPhone/iPad con la misma cuenta podrán ver y controlar este Mac (puerto de escucha "
        "predeterminado: 4859). También puedes activarlo más tarde desde el panel de la barra de menús, o ajustar antes "
        "el puerto y otras opciones.",
        "オンにすると、同じアカウントでログインした iPhone/iPad からこの Mac "
        "を閲覧・操作できます（既定の待ち受けポートは 4859）。後でメニューバーのパネルからオンにすることも、先にポートなどの設定を調整することもできます。",
        "Wenn aktiviert, können iPhone/iPad, die mit demselben Konto angemeldet sind, diesen Mac ansehen und steuern "
        "(Standard-Port 4859). Du kannst ihn auch später über das Menüleistenfenster einschalten oder vorher den Port "
        "und andere Einstellungen anpassen."}},
  };
  const auto table = bundledStringTable();
  for (const Given& g : given) {
    const QString key = QString::fromUtf8(g.key);
    ASSERT_TRUE(table.contains(key)) << g.key;
    // The index serves both sides, so an entry whose languages were stored in another order would
    // fail here.
    for (size_t l = 0; l < 5; ++l) EXPECT_EQ(table[key][l], QString::fromUtf8(g.texts[l])) << kBundledLanguages[l];
  }
}

TEST(StringTableData, EnglishKeysAndTheRelayAddressExample) {
  const auto table = bundledStringTable();
  for (const char* key : {"Relay shared secret", "Cloudflare TURN Key ID", "Cloudflare API Token"}) {
    ASSERT_TRUE(table.contains(QString::fromUtf8(key))) << key;
    // These keys are English already, so their English text is the key itself.
    EXPECT_EQ(table[QString::fromUtf8(key)][en], QString::fromUtf8(key));
  }
  // The "WSS/HTTPS 地址" entry names one example address, the same in the key and in
  // every text, after two spaces.
  const QString address = QStringLiteral("  https://relay.example.com");
  // The entry is looked for by the start of its key, so the count has to show that one was found
  // and that no second one begins the same way.
  int found = 0;
  for (auto it = table.cbegin(); it != table.cend(); ++it) {
    if (!it.key().startsWith(QStringLiteral("WSS/HTTPS 地址"))) continue;
    ++found;
    EXPECT_TRUE(it.key().endsWith(address));
    for (const QString& text : it.value()) EXPECT_TRUE(text.endsWith(address)) << qPrintable(text);
  }
  EXPECT_EQ(found, 1);
}

TEST(StringTableData, TheTableIsBuiltOnce) {
  // Bound to a reference, because a copy would have an address of its own and say nothing about
  // the table being built once.
  const BundledStringTable& first = bundledStringTable();
  EXPECT_EQ(&first, &bundledStringTable());
  // The sum is right only while the two files share no key: one key in both would make the table
  // an entry smaller.
  EXPECT_EQ(size_t(first.size()), kEntries + size_t(linuxFile("en").size()));
}

TEST(StringFileParser, RefusesWhatIsNotAnObjectOfTexts) {
  // The refused texts are, in turn, a top level that is not an object, a value that is not a text,
  // and an object cut off before its closing brace.
  EXPECT_FALSE(parseStringFile("[]").has_value());
  EXPECT_FALSE(parseStringFile("{\"a\": 1}").has_value());
  EXPECT_FALSE(parseStringFile("{\"a\": \"b\"").has_value());
  // An empty key with an empty text is accepted, as the documents' files may hold one.
  auto ok = parseStringFile("{\"键\": \"key\", \"\": \"\"}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->value(QStringLiteral("键")), QStringLiteral("key"));
}

// ---- the source scan ----

// The C++ string literals given as the first argument of L(, Lf( or textKey( in `code`,
// with adjacent literals joined and the usual escapes undone. Comments are skipped.
QStringList lookedUpLiterals(const QString& code) {
  QStringList out;
  const QString text = code;
  // The position of the scan. It stands outside any comment or literal at the top of the loop,
  // since each branch below steps over the whole of what it recognised.
  qsizetype i = 0;
  auto isIdent = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
  auto skipSpace = [&](qsizetype j) {
    while (j < text.size() && text[j].isSpace()) ++j;
    return j;
  };
  // Reads one literal starting at the quote; returns the index after it.
  auto readLiteral = [&](qsizetype j, QString& value) {
    // Steps over the opening quote.
    ++j;
    while (j < text.size() && text[j] != u'"') {
      // A backslash takes the next character with it, so an escaped quote does not end the
      // literal. "\n" and "\t" become the characters they stand for, and any other escape yields
      // the character after the backslash, which is right for quotes and backslashes; numeric
      // escapes are not decoded.
      if (text[j] == u'\\' && j + 1 < text.size()) {
        const QChar e = text[j + 1];
        value += e == u'n' ? QChar(u'\n') : e == u't' ? QChar(u'\t') : e;
        j += 2;
      } else {
        value += text[j++];
      }
    }
    // One past the closing quote. For a literal that never closes this is one past the end of the
    // text, which the callers' bounds checks stop at.
    return j + 1;
  };
  while (i < text.size()) {
    if (text.mid(i, 2) == QStringLiteral("//")) {
      i = text.indexOf(u'\n', i);
      // No line break follows when the file ends in a comment, and nothing is left to scan.
      if (i < 0) break;
      continue;
    }
    if (text.mid(i, 2) == QStringLiteral("/*")) {
      i = text.indexOf(QStringLiteral("*/"), i);
      // A block comment that never closes runs to the end of the text.
      if (i < 0) break;
      i += 2;
      continue;
    }
    if (text[i] == u'"') {  // a literal that is not an argument of L: skip it whole
      QString ignored;
      i = readLiteral(i, ignored);
      continue;
    }
    // A name of the lookup (L, Lf) or the key mark (textKey), standing on its own.
    if (!isIdent(text[i]) || (i > 0 && isIdent(text[i - 1]))) {
      ++i;
      continue;
    }
    // Reads the name to its end before comparing it, so "LL" is seen as one name and not as an L
    // after another letter.
    qsizetype j = i;
    while (j < text.size() && isIdent(text[j])) ++j;
    const QStringView name = QStringView(text).mid(i, j - i);
    if (name != u"L" && name != u"Lf" && name != u"textKey") {
      // Jumps past the whole name: going on character by character would find "textKey" inside
      // "mytextKey".
      i = j;
      continue;
    }
    j = skipSpace(j);
    if (j >= text.size() || text[j] != u'(') {
      // Goes on at the character that was not a parenthesis, because it may itself start a
      // comment, a literal or another name.
      i = j;
      continue;
    }
    j = skipSpace(j + 1);
    if (j >= text.size() || text[j] != u'"') {
      // The argument is not a literal, as in L(variable). Constants passed this way are covered by
      // the second half of EveryLookedUpLiteralIsAKeyOrListedAsUntranslated.
      i = j;
      continue;
    }
    QString value;
    // Literals with only white space between them, line breaks included, are joined as the
    // compiler joins them, because the joined text is the key.
    while (j < text.size() && text[j] == u'"') {
      j = readLiteral(j, value);
      j = skipSpace(j);
    }
    out << value;
    // Goes on just after the literal and not after the call, so a lookup nested in the further
    // arguments of Lf is found too.
    i = j;
  }
  return out;
}

QSet<QString> untranslatedTexts() {
  QFile file(kSourceRoot + QStringLiteral("/agent/brol_vurn_agent/ui/strings/untranslated.txt"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  QSet<QString> out;
  QTextStream in(&file);
  while (!in.atEnd()) {
    // Taken as it stands, without trimming, so a space at either end is part of the text. A text
    // that holds a line break cannot be listed, as each line is an entry.
    const QString line = in.readLine();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    out.insert(line);
  }
  return out;
}

TEST(StringSourceScan, FindsLiteralsGivenToTheLookup) {
  // The escapes are doubled here, so the scanner sees a backslash and an "n" in the third line and
  // has to turn them into a line break itself. The last three lines hold what must be passed over:
  // a comment, longer names ending in L or textKey, a variable, and a lookup quoted inside a
  // literal.
  const QString code = QStringLiteral(
      "auto a = L(\"远程桌面\");\n"
      "auto b = Lf(\"%d 台设备已连接\", n);\n"
      "auto c = L(\"line\\none\" \"joined\");\n"
      "// L(\"in a comment\")\n"
      "auto d = LL(\"not the lookup\"); auto e = L(variable); auto f = \"L(\\\"inside a literal\\\")\";\n"
      "constexpr const char* kKept = textKey(\"保存\"); auto g = mytextKey(\"not the mark\");\n");
  EXPECT_EQ(lookedUpLiterals(code), (QStringList{QStringLiteral("远程桌面"), QStringLiteral("%d 台设备已连接"),
                                                 QStringLiteral("line\nonejoined"), QStringLiteral("保存")}));
}

TEST(StringSourceScan, EveryLookedUpLiteralIsAKeyOrListedAsUntranslated) {
  const auto& table = bundledStringTable();
  const QSet<QString> untranslated = untranslatedTexts();
  // A text that gains an entry in the table has to be taken off the list, so the list keeps naming
  // only what is untranslated.
  for (const QString& text : untranslated) EXPECT_FALSE(table.contains(text)) << "listed but has an entry: " << qPrintable(text);
  QHash<QString, QString> sources;  // path -> code
  QDirIterator it(kSourceRoot + QStringLiteral("/agent"), {QStringLiteral("*.cpp"), QStringLiteral("*.hpp"), QStringLiteral("*.h")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.contains(QStringLiteral("/tests/"))) continue;  // tests look up non-keys on purpose
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
    // Keyed by the path without the root and its slash, which keeps the messages short: with the
    // root "/src", "/src/agent/ui/Alerts.hpp" is stored as "agent/ui/Alerts.hpp".
    sources.insert(path.mid(kSourceRoot.size() + 1), QString::fromUtf8(file.readAll()));
  }
  // A wrong source root would give an empty map, and the loops below would then pass without
  // reading a file.
  EXPECT_GT(sources.size(), 10);
  for (auto source = sources.cbegin(); source != sources.cend(); ++source) {
    for (const QString& literal : lookedUpLiterals(source.value())) {
      EXPECT_TRUE(table.contains(literal) || untranslated.contains(literal))
          << qPrintable(source.key()) << ": \"" << qPrintable(literal)
          << "\" is looked up but is neither a key of the string table nor listed in ui/strings/untranslated.txt";
      // What the application shows states what it does here, in every language: this
      // computer and the remote one are computers, and the panel is the tray icon's.
      EXPECT_FALSE(literal.contains(kPlatformNames)) << qPrintable(source.key()) << ": \"" << qPrintable(literal) << "\"";
      // An untranslated literal has no entry to look at, so only its own text is checked.
      if (table.contains(literal)) {
        for (size_t l = 0; l < kBundledLanguages.size(); ++l) {
          EXPECT_FALSE(table[literal][l].contains(kPlatformNames))
              << qPrintable(source.key()) << ": " << kBundledLanguages[l] << ": \"" << qPrintable(table[literal][l]) << "\"";
        }
      }
      for (const QString& word : kMacOnly) {
        EXPECT_FALSE(literal.contains(word)) << qPrintable(source.key()) << ": \"" << qPrintable(literal) << "\" names " << qPrintable(word);
        if (!table.contains(literal)) continue;
        const BundledTexts& texts = table[literal];
        for (size_t l = 0; l < kBundledLanguages.size(); ++l) {
          EXPECT_FALSE(texts[l].contains(word))
              << kBundledLanguages[l] << ": \"" << qPrintable(texts[l]) << "\" names " << qPrintable(word);
        }
      }
    }
  }
  // A constant handed to the lookup by name is defined with its key marked, so that the
  // scan above reads it.
  static const QRegularExpression named(QStringLiteral("\\bLf?\\(\\s*(?:\\w+::)*(k[A-Z]\\w*)\\s*[,)]"));
  // The second pass covers lookups by constant, which the literal scan cannot follow. The pattern
  // takes names such as kTitle, a "k" followed by a capital, given as the first argument of L or
  // Lf.
  int constants = 0;
  for (auto source = sources.cbegin(); source != sources.cend(); ++source) {
    for (auto m = named.globalMatch(source.value()); m.hasNext();) {
      // Namespace qualifiers are left out of the capture: L(strings::kTitle) gives "kTitle", which
      // is how the name stands at its definition.
      const QString name = m.next().captured(1);
      ++constants;
      // For the name kKept this matches a definition such as kKept = textKey("保存").
      const QRegularExpression definition(QStringLiteral("\\b%1\\s*=\\s*textKey\\(").arg(name));
      bool marked = false;
      // Searched for in all the collected sources, since a constant may be defined in a header and
      // looked up elsewhere.
      for (const QString& code : sources) marked = marked || definition.match(code).hasMatch();
      EXPECT_TRUE(marked) << qPrintable(source.key()) << ": L(" << qPrintable(name)
                          << ") looks up a constant whose key is not marked with textKey(\"…\")";
    }
  }
  // Fails if the pattern finds no constant at all, in which case the loop above would have checked
  // nothing.
  EXPECT_GT(constants, 0);
}

}  // namespace
