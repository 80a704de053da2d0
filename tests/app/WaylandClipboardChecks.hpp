#pragma once
// The clipboard's harder cases on a Wayland desktop as its users meet them, shared by the
// host tables of GNOME and of wlroots compositors, with wl-clipboard (run with the
// session's environment `env`) as the desktop's other client: a viewer's copy that comes
// just after the desktop's owner quit, the viewer's copy pasted as types other than
// UTF-8's, and pastes whose readers stop early or never read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "HelperTestSupport.hpp"
#include "WlClipboard.hpp"
// Xlib (through the media test support) last: its macros clash with names above.
#include "MediaHost.hpp"

namespace clipboard_checks {
using namespace std::chrono_literals;

// Whether the viewer gets `text` from the desktop's clipboard.
inline bool viewerGets(TestViewer& viewer, const std::string& text) {
  return viewer
      .waitEvent(
          [&](const vurn_client::SessionEvent& e) {
            const auto* c = e.get_if<vurn_client::SessionEvent::Clipboard>();
            return c && c->text == text;
          },
          30s)
      .has_value();
}

// Whether a paste as `type` (empty: wl-paste's choice) gives `want` within a while; a
// failure says what it gave.
inline bool pastes(const std::vector<std::string>& env, const std::string& want, const std::string& type = {}) {
  std::string last;
  const bool got = helper_test::eventually(
      [&] {
        auto pasted = wlPaste(env, type);
        last = pasted ? std::to_string(pasted->size()) + " bytes" : pasted.error();
        return pasted && *pasted == want;
      },
      30s, 300ms);
  if (!got) ADD_FAILURE() << "wl-paste " << type << " gave " << last << ", not the " << want.size() << " bytes sent";
  return got;
}

// The desktop's owner (wl-copy) quits just after the viewer read its copy, and the
// viewer's copy comes at once: it is what the next paste gets.
inline void ownerQuits(TestViewer& viewer, const std::vector<std::string>& env,
                       const std::function<std::string()>& diagnostics) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string desktop = fmt::format("vom Desktop {} ✓", round);
    auto owner = WlCopy::start(env, desktop);
    ASSERT_TRUE(owner) << owner.error() << "\n" << diagnostics();
    ASSERT_TRUE(viewerGets(viewer, desktop)) << diagnostics();
    (*owner)->stop();
    const std::string fromViewer = fmt::format("vom Betrachter {} ✓", round);
    viewer.session().send_clipboard(fromViewer);
    EXPECT_TRUE(pastes(env, fromViewer)) << diagnostics();
  }
}

// Readers that close after one byte, and one that never reads: the host lives
// (`hostRuns`), answers the other pastes meanwhile and takes the viewer's next copy.
inline void readersThatStop(TestViewer& viewer, const std::vector<std::string>& env,
                            const std::function<bool()>& hostRuns, const std::function<std::string()>& diagnostics) {
  std::string text;
  for (size_t line = 0; text.size() < (4u << 20); ++line) text += fmt::format("Zeile {} ✓\n", line);
  viewer.session().send_clipboard(text);
  ASSERT_TRUE(pastes(env, text)) << diagnostics();
  for (int i = 0; i < 3; ++i) {
    auto reader = WlPasteReader::start(env);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ((*reader)->read(1), std::optional<std::string>(text.substr(0, 1)));
    (*reader)->closeOutput();
  }
  EXPECT_TRUE(pastes(env, text)) << diagnostics();
  ASSERT_TRUE(hostRuns()) << "the host ended at a reader that closed early\n" << diagnostics();
  auto stalled = WlPasteReader::start(env);
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_TRUE((*stalled)->outputWaiting()) << "the stalled paste's transfer did not begin\n" << diagnostics();
  EXPECT_TRUE(pastes(env, text)) << diagnostics();
  viewer.session().send_clipboard("danach ✓");
  EXPECT_TRUE(pastes(env, "danach ✓")) << diagnostics();
  EXPECT_TRUE(hostRuns()) << diagnostics();
}

// The viewer's copy pasted as STRING gives Latin-1 (a character outside it as '?'), as
// text/plain UTF-8.
inline void pastedAsTextTypes(TestViewer& viewer, const std::vector<std::string>& env,
                              const std::function<std::string()>& diagnostics) {
  viewer.session().send_clipboard("Grüße ✓");
  EXPECT_TRUE(pastes(env, "Gr\xFC\xDF" "e ?", "STRING")) << diagnostics();
  EXPECT_TRUE(pastes(env, "Grüße ✓", "text/plain")) << diagnostics();
}

}  // namespace clipboard_checks
