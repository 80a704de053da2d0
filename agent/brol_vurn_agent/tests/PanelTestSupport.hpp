#pragma once
// Shared by the host panel's tests: the faked state (StateRig), the panel's faked
// services, widget lookup and QR decoding with zxing.
#include <QApplication>
#include <QImage>
#include <QWidget>
#include <memory>
#include <optional>

#include "QrDecode.hpp"
#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "panel/PanelPages.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/owner/FakeOwnerCheck.hpp"

namespace panel_test {

class FakeClipboard final : public Clipboard {
 public:
  void setText(const QString& t) override {
    text_ = t;
    ++sets;
  }
  QString text() const override { return text_; }
  int sets = 0;

 private:
  QString text_;
};

// The panel's services, faked.
struct PanelRig {
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeOwnerCheck> owner = std::make_shared<FakeOwnerCheck>();
  int quits = 0;
  PanelServices services(const state_test::StateRig& rig) {
    PanelServices s;
    s.clipboard = clipboard;
    s.alerts = rig.alerts;
    s.clock = rig.clock;
    s.ownerCheck = owner;
    s.defaults = rig.defaults;
    s.quit = [this] { ++quits; };
    s.virtualDisplaySupported = [] { return true; };
    return s;
  }
};

// The widget grabbed at a device pixel ratio (the stored image has dpr × the pixels).
inline QImage grabAt(QWidget& w, qreal dpr) {
  w.ensurePolished();
  w.adjustSize();
  QImage image(w.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::white);
  w.render(&image);
  return image;
}

template <class T>
T* find(QWidget& root, const QString& name) {
  return root.findChild<T*>(name);
}

}  // namespace panel_test
