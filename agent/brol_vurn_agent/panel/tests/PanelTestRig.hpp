#pragma once
// What the panel's page tests share: the offscreen application in the fixed look, a
// temporary home, a state over faked services, the panel's services faked (clipboard,
// address opener, owner check), the UI language, and small widget helpers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "panel/PanelPages.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/owner/FakeOwnerCheck.hpp"
#include "platform/urls/UrlOpener.hpp"
#include "ui/Localization.hpp"

namespace panel_test {

class RecordingClipboard final : public Clipboard {
 public:
  void setText(const QString& text) override { copied.push_back(text); }
  QString text() const override { return copied.empty() ? QString() : copied.back(); }
  std::vector<QString> copied;
};

class RecordingUrls final : public UrlOpener {
 public:
  bool open(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<QUrl> opened;
};

// One test's world. Make it first in a test (it sets HOME before any thread starts).
struct PanelRig {
  state_test::TempHome home;
  std::unique_ptr<state_test::StateRig> rig;
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingUrls> urls = std::make_shared<RecordingUrls>();
  std::shared_ptr<FakeOwnerCheck> owner = std::make_shared<FakeOwnerCheck>();
  std::unique_ptr<AgentState> state;
  int quits = 0;

  explicit PanelRig(std::optional<AgentLang> lang = std::nullopt) {
    qtTestApp();
    rig = std::make_unique<state_test::StateRig>();
    setCurrentAgentLang(lang);
  }
  ~PanelRig() { setCurrentAgentLang(std::nullopt); }
  AgentState& make() {
    state = rig->make();
    return *state;
  }
  AgentState& make(AgentState::Services services) {
    state = std::make_unique<AgentState>(std::move(services));
    return *state;
  }
  PanelServices services() {
    PanelServices s;
    s.clipboard = clipboard;
    s.urls = urls;
    s.ownerCheck = owner;
    s.defaults = rig->defaults;
    s.quit = [this] { ++quits; };
    return s;
  }
};

// The child of that object name (fails the test when absent).
template <class T = QWidget>
T* child(QWidget& root, const QString& name) {
  T* w = root.findChild<T*>(name);
  EXPECT_NE(w, nullptr) << "no child " << qPrintable(name);
  return w;
}

inline void click(QAbstractButton* b) {
  ASSERT_NE(b, nullptr);
  b->click();
}

// Types into a field as the user would (textEdited fires).
inline void type(QLineEdit* e, const QString& text) {
  ASSERT_NE(e, nullptr);
  e->setFocus();
  e->setText(text);
  emit e->textEdited(text);
}

// Lets the coalesced change notices of the state reach the views.
inline void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Every visible text (labels, buttons, placeholders) under `root`, joined by "\n".
inline QString visibleTexts(QWidget& root) {
  QStringList out;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&root)) continue;
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
    else if (auto* e = qobject_cast<QLineEdit*>(w)) out << e->placeholderText();
    if (!w->accessibleName().isEmpty()) out << w->accessibleName();
  }
  return out.join(QLatin1Char('\n'));
}

inline bool shows(QWidget& root, const QString& text) {
  settle();
  return visibleTexts(root).split('\n').contains(text); }

}  // namespace panel_test
