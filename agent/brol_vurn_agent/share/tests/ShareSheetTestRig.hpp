#pragma once
// What the sheet tests share: a fake cloud with its account model, a state signed in as
// "ada" (or not) over faked services, the share room of a headless agent's report, and
// waits for the sheets' requests.
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QSignalSpy>

#include "CloudTestRig.hpp"
#include "QrDecode.hpp"
#include "share/ShareManagerSheet.hpp"
#include "share/VurnBookingSheet.hpp"

namespace share_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kRoom = "room-7";

// Gives the state a share room: a headless agent that serves with the relay offered.
inline void giveRoom(AgentState& s) {
  s.setLockScreenEnabled(true);
  s.setOfferRelay(true);
  s.setServiceEnabled(true);
  s.setHelperPairings(std::nullopt, std::nullopt, QStringLiteral("vurnpair:1:c:room-7:tok"), std::nullopt);
}

// Waits for the next requestFinished of a sheet (or of `count` of them).
template <class Sheet>
bool finished(Sheet& sheet, QSignalSpy& spy, int count = 1) {
  return state_test::waitUntil([&] { return spy.count() >= count; }, std::chrono::seconds(20));
}

inline double opacityOf(QWidget* w) {
  auto* e = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  return e ? e->opacity() : 1.0;
}

inline QStringList chipTexts(QWidget& root, const QString& name = QStringLiteral("chip")) {
  QStringList out;
  for (auto* l : root.findChildren<QLabel*>(name)) out << l->text();
  return out;
}

// A share object as the cloud lists it.
inline Json shareObject(const std::string& code, Json extra = Json::object()) {
  Json s{{"code", code}, {"tessikshare", "tessikshare://" + code}, {"room", kRoom}, {"max_concurrent", 1}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

}  // namespace share_test
