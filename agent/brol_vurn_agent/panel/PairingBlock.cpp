/*
 * Shows the direct or the relay pairing as a QR code with copyable text, together with the key
 * controls, in a compact menu form and a wider window form. The body is not updated in place:
 * refresh() compares a signature of the state with the one last shown, and rebuild() replaces the
 * whole body when they differ. Controls in the body either call an operation of the shared state
 * or change one of two view indices and queue a rebuild. Since any of them may lead to their own
 * replacement, nothing here keeps working on a body widget after such a call.
 */
#include "panel/PairingBlock.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "panel/KeyControls.hpp"
#include "panel/QrCode.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

// The measures in which the two forms differ. The shared builders pick one by variant, so a layout
// change made in them reaches both forms, while a change of number here reaches one.
struct FormSizes {
  int blockSpacing, groupSpacing, qrSide, qrMargin;
  TextStyle textStyle, iconStyle;
  int rowPadding;
};
constexpr FormSizes kMenuForm{10, 8, 160, 10, TextStyle::caption2, TextStyle::callout, 8};
constexpr FormSizes kWindowForm{14, 12, 200, 14, TextStyle::callout, TextStyle::body, 12};

// A box on a tinted, continuously rounded background.
class TintedBox : public QWidget {
 public:
  TintedBox(QColor fill, qreal radius, QWidget* parent = nullptr) : QWidget(parent), fill_(fill), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Without an alpha channel in the fill the box would cover what lies behind it; the callers
    // here pass accent or orange at 8 or 12 percent.
    p.fillPath(Glass::continuousRoundedRect(QRectF(rect()), radius_), fill_);
  }

 private:
  QColor fill_;
  qreal radius_;
};

// The grey stand-in for a QR code that cannot be shown.
class QrPlaceholder : public QWidget {
 public:
  explicit QrPlaceholder(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("qrPlaceholder"));
    setFixedHeight(160);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The colour is read from the palette on each paint, so a palette change shows at the next
    // repaint without a rebuild.
    const QColor secondary = kitTextColor(palette(), TextTone::secondary);
    p.fillPath(Glass::continuousRoundedRect(QRectF(rect()), 10), SystemColor::withOpacity(secondary, 0.08));
    // Centres a 64 px square: in a 200 by 160 widget its top left corner is at (68, 48).
    const QRectF icon(width() / 2.0 - 32, height() / 2.0 - 32, 64, 64);
    SymbolIcon::paint(p, icon, QStringLiteral("qrcode"), SystemColor::withOpacity(secondary, 0.35));
  }
};

QPushButton* linkButton(const QString& text, const QString& name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setAccessibleName(text);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  applyTextStyle(b, TextStyle::caption);
  return b;
}

// The pairing as text to read and select, for the width it has: at most two lines,
// broken anywhere (a pairing has no spaces), cut in its middle when longer.
class PairingText final : public QLabel {
 public:
  PairingText(const QString& pairing, const QFont& font, int width) : pairing_(pairing) {
    setObjectName(QStringLiteral("pairingText"));
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFont(font);
    setWordWrap(true);
    setAccessibleName(pairing);
    // With the width policy Ignored, a long pairing cannot widen the panel through its size hint;
    // the layout sets the width and the text is fitted to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fit(width);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    // The fit starts again from the full pairing, not from the text on display, so widening the
    // label brings back characters that were cut out.
    fit(width());
  }

 private:
  // Chooses the text for a width in two steps: shorten it to about two lines, then mark where the
  // first line ends. With 10 px characters and a width of 200, 30 characters need 300 px, under
  // the limit of 400, and stay whole; 50 characters need 500 px and are elided to fit 380. The two
  // characters held back leave some slack for the second line.
  void fit(int width) {
    if (width <= 0) return;
    const QFontMetrics fm(font());
    QString shown = pairing_;
    if (fm.horizontalAdvance(pairing_) > 2 * width)
      shown = fm.elidedText(pairing_, Qt::ElideMiddle, 2 * width - fm.averageCharWidth() * 2);
    QString wrapped = shown;
    // Finds the first prefix that no longer fits and puts a zero-width space before its last
    // character, which gives word wrap a place to break. In the example, 21 characters take 210
    // px, so the break goes after 20. Starting at 1 keeps at least one character on the first
    // line.
    for (int i = 1; i < shown.size(); ++i) {
      if (fm.horizontalAdvance(shown.left(i + 1)) > width) {
        wrapped = shown.left(i) + QChar(0x200b) + shown.mid(i);
        break;
      }
    }
    // Setting the text can cause a new layout and so another resize; skipping equal text keeps
    // that from repeating.
    if (text() != wrapped) setText(wrapped);
    // The wrapped text is longer than the shown one only when the break mark was inserted, so the
    // length tells one line from two.
    setMinimumHeight(fm.lineSpacing() * (wrapped.size() > shown.size() ? 2 : 1));
  }

  QString pairing_;
};

QVBoxLayout* column(QWidget* w, int spacing) {
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}

// The leading digit keeps a missing value apart from an empty one: none gives "0", an empty string
// gives "1".
QString opt(const std::optional<QString>& s) { return s ? QStringLiteral("1") + *s : QStringLiteral("0"); }

}  // namespace

ScanConnectBlock::ScanConnectBlock(PanelVariant variant, AgentState& state, const PanelServices& services,
                                   QWidget* parent)
    : PanelPart(parent), variant_(variant), state_(state), services_(services), layout_(column(this, 0)) {
  setObjectName(QStringLiteral("scanConnectBlock"));
  // There is no body yet, so this first refresh builds one whatever the signature says.
  refresh();
}

// The server-managed link wins while relay is offered; otherwise the result is the active relay
// pairing, which may be none. relayPairingQR() follows the same order, and the two must stay in
// step, or the key controls would belong to another pairing than the code above them.
std::optional<QString> ScanConnectBlock::relayPairing(const AgentState& state) {
  if (state.offerRelay() && state.serverManagedLink()) return state.serverManagedLink();
  return state.activeRelayPairing();
}

void ScanConnectBlock::panelAppeared() {
  // A signed-in owner sees the relay first in the compact form.
  if (variant_ == PanelVariant::menu && state_.cloudLoggedIn() && pairingMode_ != 1) {
    pairingMode_ = 1;
    rebuild();
  }
}

// Lists the values the body depends on, with the view indices among them. A value that a content
// builder reads but that is left out here would leave an outdated body up after it changes. The
// key and approval values are not read by the builders themselves, yet a change in them also
// builds the key controls again.
QString ScanConnectBlock::signature() const {
  QStringList parts;
  parts << QString::number(pairingMode_) << QString::number(qrTab_) << QString::number(state_.cloudLoggedIn())
        << QString::number(state_.offerDirect()) << QString::number(state_.offerRelay())
        << QString::number(state_.relayConfigured()) << QString::number(state_.cloudflareConfigured())
        << QString::number(state_.standaloneWebsocketRelayConfigured()) << opt(state_.activePairing())
        << opt(state_.activeRelayPairing()) << opt(state_.serverManagedLink())
        << QString::number(state_.serverManagedLinkFailed()) << opt(state_.relayUnreachable())
        << AgentState::rawValue(state_.relayMode())
        << state_.advertiseIP() << state_.advertiseCustomHost() << QString::number(state_.listenPort())
        << QString::number(state_.separateKey()) << state_.customKey() << opt(state_.activeConnectionKey())
        << QString::number(state_.canRotateConnectionKey()) << QString::number(state_.requireApproval());
  for (const auto& i : state_.interfaces()) parts << QString::fromStdString(i.name + "=" + i.ip);
  // The separator keeps neighbouring fields apart: without it "1" then "23" would look the same as
  // "12" then "3".
  return parts.join(QChar(0x1f));
}

void ScanConnectBlock::refresh() {
  const QString now = signature();
  // An unchanged signature keeps the present widgets, and with them the focus, a text selection or
  // an open list.
  if (body_ && now == shown_) return;
  rebuild();
}

void ScanConnectBlock::rebuild() {
  // Recorded here and not in refresh(), so that rebuilds made directly after a mode or tab change
  // count as shown too and the next refresh() does not repeat them.
  shown_ = signature();
  // The entries refer to QR views of the body about to go; qrAndText() adds those of the new body.
  codes_.clear();
  if (body_) {
    body_->hide();
    // Losing its parent takes the old body out of the layout at once, so it does not share the
    // column with the new one. Deletion waits for the event loop, because this may run inside a
    // signal handler of a widget in that body.
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  body_ = variant_ == PanelVariant::menu ? menuContent() : windowContent();
  layout_->addWidget(body_);
}

KeyControls* ScanConnectBlock::keyControls(const std::optional<QString>& pairing) {
  auto* controls = new KeyControls(variant_, pairing, state_, services_);
  // Page requests from the key controls are passed on as this block's own, so the owner of the
  // block has one signal to listen to.
  connect(controls, &PanelPart::openRequested, this, &PanelPart::openRequested);
  return controls;
}

// The compact form shows one route at a time, picked by the user, and does not look at whether
// direct connections are offered. The pane holds the code and the key controls for the same route.
QWidget* ScanConnectBlock::menuContent() {
  auto* w = new QWidget;
  auto* col = column(w, kMenuForm.blockSpacing);
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  auto* picker = new SegmentedControl({L("直连"), L("中继")});
  picker->setObjectName(QStringLiteral("pairingMode"));
  picker->setCurrentIndex(pairingMode_ == 0 ? 0 : 1);
  connect(picker, &SegmentedControl::currentChanged, this, [this](int index) {
    pairingMode_ = index;
    // The picker belongs to the body that rebuild() discards, so the rebuild is queued until its
    // signal handler has returned. With this block as the context, the queued call is dropped if
    // the block is destroyed first.
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
  });
  auto* regenerate = new QToolButton;
  regenerate->setObjectName(QStringLiteral("regenerate"));
  regenerate->setAutoRaise(true);
  regenerate->setIcon(SymbolIcon::icon(QStringLiteral("arrow.triangle.2.circlepath"), palette().color(QPalette::WindowText)));
  regenerate->setToolTip(L("重新生成连接串"));
  regenerate->setAccessibleName(regenerate->toolTip());
  connect(regenerate, &QToolButton::clicked, this, [this] { state_.confirmAndRegenerate(); });
  top->addWidget(picker, 1);
  top->addWidget(regenerate);
  col->addLayout(top);

  auto* pane = new QWidget;
  auto* paneCol = column(pane, 6);
  if (pairingMode_ == 0) {
    pane->setObjectName(QStringLiteral("directPairingPane"));
    paneCol->addWidget(directPairingQR());
    paneCol->addWidget(keyControls(state_.activePairing()));
  } else {
    pane->setObjectName(QStringLiteral("relayPairingPane"));
    paneCol->addWidget(relayPairingQR());
    paneCol->addWidget(keyControls(relayPairing(state_)));
  }
  col->addWidget(pane);
  return w;
}

// The wide form follows the offered routes: the check boxes set them, a tab appears when both are
// on, and a single route shows its code directly. With neither on there is no code, but the key
// controls still appear.
QWidget* ScanConnectBlock::windowContent() {
  auto* w = new QWidget;
  auto* col = column(w, kWindowForm.blockSpacing);
  auto* top = new QHBoxLayout;
  top->setSpacing(20);
  const bool direct = state_.offerDirect();
  const bool relay = state_.offerRelay();
  auto* directBox = new QCheckBox(L("直连"));
  directBox->setObjectName(QStringLiteral("offerDirect"));
  directBox->setAccessibleName(directBox->text());
  directBox->setChecked(direct);
  auto* relayBox = new QCheckBox(L("中继"));
  relayBox->setObjectName(QStringLiteral("offerRelay"));
  relayBox->setAccessibleName(relayBox->text());
  relayBox->setChecked(relay);
  const QString keepOne = L("至少保留一种连接方式（直连或中继）。");
  // The last route left on cannot be switched off: with direct on and relay off, the direct box is
  // disabled and the relay box stays usable. With both on, either may be cleared.
  directBox->setEnabled(!(direct && !relay));
  directBox->setToolTip(directBox->isEnabled() ? QString() : keepOne);
  relayBox->setEnabled(!(relay && !direct));
  relayBox->setToolTip(relayBox->isEnabled() ? QString() : keepOne);
  // The clicked signal follows the user's action and not setChecked(), so filling in the boxes
  // from the state does not write back to it.
  connect(directBox, &QCheckBox::clicked, this, [this](bool on) { state_.setOfferDirect(on); });
  connect(relayBox, &QCheckBox::clicked, this, [this](bool on) { state_.setOfferRelay(on); });
  auto* regenerate = new QPushButton(L("重新生成"));
  regenerate->setObjectName(QStringLiteral("regenerate"));
  regenerate->setAccessibleName(regenerate->text());
  regenerate->setIcon(SymbolIcon::icon(QStringLiteral("arrow.triangle.2.circlepath"), palette().color(QPalette::ButtonText)));
  regenerate->setToolTip(L("重新生成连接串"));
  applyTextStyle(regenerate, TextStyle::caption);
  connect(regenerate, &QPushButton::clicked, this, [this] { state_.confirmAndRegenerate(); });
  top->addWidget(directBox);
  top->addWidget(relayBox);
  top->addStretch(1);
  top->addSpacing(24);
  top->addWidget(regenerate);
  col->addLayout(top);

  // The hint appears only when relay is on and none of its possible sources exists: no sign-in and
  // none of the three relay configurations.
  if (relay && !state_.cloudLoggedIn() && !state_.relayConfigured() && !state_.cloudflareConfigured() &&
      !state_.standaloneWebsocketRelayConfigured()) {
    auto* hint = new TintedBox(SystemColor::withOpacity(Glass::accent(), 0.08), 10);
    hint->setObjectName(QStringLiteral("relayHint"));
    auto* hintCol = new QVBoxLayout(hint);
    hintCol->setContentsMargins(10, 10, 10, 10);
    hintCol->setSpacing(6);
    hintCol->addWidget(
        new WrappingLabel(L("注册登录后即可使用公共中继线路，或自部署代理服务器。"), TextStyle::caption, TextTone::secondary));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* signIn = linkButton(L("去登录…"), QStringLiteral("signInButton"));
    auto* proxy = linkButton(L("自部署代理服务器…"), QStringLiteral("selfProxyButton"));
    connect(signIn, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::cloudAccount); });
    connect(proxy, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::selfProxy); });
    buttons->addWidget(signIn);
    buttons->addWidget(proxy);
    buttons->addStretch(1);
    hintCol->addLayout(buttons);
    col->addWidget(hint);
  }

  if (direct && relay) {
    auto* tab = new SegmentedControl({L("直连"), L("中继")});
    tab->setObjectName(QStringLiteral("qrTab"));
    tab->setCurrentIndex(qrTab_ == 0 ? 0 : 1);
    connect(tab, &SegmentedControl::currentChanged, this, [this](int index) {
      qrTab_ = index;
      // Queued for the same reason as in the compact form: the tab is part of the body being
      // replaced.
      QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    });
    col->addWidget(tab);
    col->addWidget(qrTab_ != 0 ? relayPairingQR() : directPairingQR());
  } else if (direct) {
    col->addWidget(directPairingQR());
  } else if (relay) {
    col->addWidget(relayPairingQR());
  }

  auto* keys = new QWidget;
  auto* keysCol = column(keys, 6);
  // One set of key controls serves both tabs. It takes the direct pairing when there is one and
  // the relay pairing otherwise, whichever tab is open.
  keysCol->addWidget(keyControls(state_.activePairing() ? state_.activePairing() : relayPairing(state_)));
  col->addWidget(keys);
  return w;
}

QWidget* ScanConnectBlock::directPairingQR() {
  const FormSizes& f = variant_ == PanelVariant::menu ? kMenuForm : kWindowForm;
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("directPairingQR"));
  auto* col = column(w, f.groupSpacing);
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  const auto& interfaces = state_.interfaces();
  // A custom host takes precedence over the network choice, so the picker is hidden while one is
  // set. Without one, the picker appears from two interfaces up, as a single interface leaves
  // nothing to choose.
  if (!state_.advertiseCustomHost().isEmpty()) {
    auto* host = new QWidget;
    auto* hostRow = new QHBoxLayout(host);
    hostRow->setContentsMargins(0, 0, 0, 0);
    hostRow->setSpacing(4);
    auto* globe = new QLabel;
    globe->setPixmap(SymbolIcon::pixmap(QStringLiteral("globe"), 12, palette().color(QPalette::WindowText), devicePixelRatioF()));
    auto* name = new ElidedLabel(state_.advertiseCustomHost(), TextStyle::caption, TextTone::primary, Qt::ElideMiddle);
    name->setObjectName(QStringLiteral("customHost"));
    hostRow->addWidget(globe);
    hostRow->addWidget(name, 1);
    row->addWidget(host, 1);
  } else if (interfaces.size() > 1) {
    row->addWidget(kitLabel(L("网络"), TextStyle::caption));
    auto* picker = new QComboBox;
    picker->setObjectName(QStringLiteral("interfacePicker"));
    picker->setAccessibleName(L("网络"));
    applyTextStyle(picker, TextStyle::caption);
    // The empty string as data stands for all interfaces; the other items carry their IP address,
    // and that is the value saved.
    picker->addItem(L("全部网卡"), QString());
    for (const auto& i : interfaces) {
      picker->addItem(QString::fromStdString(i.name) + QStringLiteral("  ") + QString::fromStdString(i.ip),
                      QString::fromStdString(i.ip));
    }
    // If the saved address belongs to no present interface, findData() gives -1 and the picker
    // shows no selection instead of a wrong one.
    const int current = picker->findData(state_.advertiseIP());
    picker->setCurrentIndex(current);
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
      // The value is read now and the save is queued, because saving can change the signature and
      // so replace the body with this picker in it. The queued call therefore holds the string and
      // not the picker.
      const QString value = picker->itemData(index).toString();
      QMetaObject::invokeMethod(this, [this, value] { state_.saveAdvertiseIP(value); }, Qt::QueuedConnection);
    });
    row->addWidget(picker);
    row->addStretch(1);
  } else {
    row->addStretch(1);
  }
  auto* port = kitLabel(L("监听端口") + QLatin1Char(' ') + QString::number(state_.listenPort()), TextStyle::caption,
                        TextTone::secondary);
  port->setObjectName(QStringLiteral("listenPort"));
  row->addWidget(port);
  col->addLayout(row);
  if (const auto pairing = state_.activePairing()) {
    col->addWidget(qrAndText(*pairing, L("同一网络直接连接。扫码或粘贴：")));
  } else {
    col->addWidget(qrPlaceholder());
  }
  return w;
}

// The order of the tests decides what is shown: an unreachable relay, the server link, the active
// relay pairing, then the reasons for having no code.
QWidget* ScanConnectBlock::relayPairingQR() {
  // A code that works on any network only while the host reaches its relay.
  const bool serverLink = state_.offerRelay() && state_.serverManagedLink();
  // Unreachability replaces a code only when there is one to hide. A signed-in owner whose link
  // has not arrived yet still gets the pending pane or the missing-relay text, even with an
  // unreachable relay.
  if ((serverLink || state_.activeRelayPairing()) && state_.relayUnreachable()) return relayUnavailable();
  if (serverLink) {
    return qrAndText(*state_.serverManagedLink(), L("经服务器发现并协商连接，任意网络可用。扫码或粘贴："));
  }
  if (const auto pairing = state_.activeRelayPairing()) {
    return qrAndText(*pairing, L("经自部署代理，任意网络可用。扫码或粘贴："));
  }
  if (state_.cloudLoggedIn()) {
    // The link is made from the cloud's relay or a self-hosted one; without either none
    // will come.
    const bool relaySource =
        state_.cloudflareConfigured() || state_.standaloneWebsocketRelayConfigured() || state_.relayConfigured();
    return relaySource ? serverLinkPendingPane() : noCloudRelay();
  }
  // Reached only without a pairing and without a sign-in, so both ways to get a relay are offered.
  return notConfigured();
}

// The owner is already signed in when this is shown, so it links to the self-hosted proxy alone
// and not to the sign-in page.
QWidget* ScanConnectBlock::noCloudRelay() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("noCloudRelay"));
  auto* col = column(w, 8);
  col->addWidget(
      new WrappingLabel(L("云端没有为这台电脑提供中继，因此没有中继二维码。"), TextStyle::caption, TextTone::secondary));
  auto* proxy = linkButton(L("自部署代理服务器…"), QStringLiteral("selfProxyButton"));
  connect(proxy, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::selfProxy); });
  col->addWidget(proxy, 0, Qt::AlignLeft);
  return w;
}

QWidget* ScanConnectBlock::notConfigured() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("relayNotConfigured"));
  auto* col = column(w, 8);
  col->addWidget(new WrappingLabel(L("未配置中继：登录用默认转发，或自部署代理。"), TextStyle::caption, TextTone::secondary));
  auto* signIn = linkButton(L("去登录…"), QStringLiteral("signInButton"));
  auto* proxy = linkButton(L("自部署代理服务器…"), QStringLiteral("selfProxyButton"));
  connect(signIn, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::cloudAccount); });
  connect(proxy, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::selfProxy); });
  col->addWidget(signIn, 0, Qt::AlignLeft);
  col->addWidget(proxy, 0, Qt::AlignLeft);
  return w;
}

QWidget* ScanConnectBlock::relayUnavailable() {
  auto* box = new TintedBox(SystemColor::withOpacity(SystemColor::orange(), 0.08), 8);
  box->setObjectName(QStringLiteral("relayUnavailable"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(8);
  auto* title = new WrappingLabel(L("中继暂时不可用"), TextStyle::caption);
  QPalette pal = title->palette();
  pal.setColor(QPalette::WindowText, SystemColor::orange());
  title->setPalette(pal);
  col->addWidget(title);
  // The caller has checked that a reason is set; the fallback to an empty string only keeps a
  // missing one from being dereferenced.
  auto* why = new WrappingLabel(Lf("这台电脑连不上中继（%@），经中继的连接都会失败；连上后二维码会重新出现。",
                                   state_.relayUnreachable().value_or(QString())),
                                TextStyle::caption2, TextTone::secondary);
  why->setObjectName(QStringLiteral("relayUnavailableReason"));
  // The reason is text from the state, so plain format shows characters such as "<" as they are
  // instead of reading them as markup.
  why->setTextFormat(Qt::PlainText);
  col->addWidget(why);
  return box;
}

QWidget* ScanConnectBlock::serverLinkPendingPane() {
  // Until the state reports a failure, the missing link counts as being on its way and a spinner
  // is shown. The failure flag is part of the signature, so a change of it swaps the two panes on
  // the next refresh().
  if (!state_.serverManagedLinkFailed()) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("serverLinkPending"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new Spinner(12));
    row->addWidget(kitLabel(L("正在生成连接二维码…"), TextStyle::caption, TextTone::secondary));
    row->addStretch(1);
    return w;
  }
  auto* box = new TintedBox(SystemColor::withOpacity(SystemColor::orange(), 0.08), 8);
  box->setObjectName(QStringLiteral("serverLinkFailed"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(8);
  auto* title = new WrappingLabel(L("暂时无法生成连接二维码"), TextStyle::caption);
  QPalette pal = title->palette();
  pal.setColor(QPalette::WindowText, SystemColor::orange());
  title->setPalette(pal);
  col->addWidget(title);
  col->addWidget(new WrappingLabel(
      state_.relayMode() == AgentState::RelayMode::selfHosted
          ? L("请确认自部署代理已正确配置、对应服务已启动；若使用自有 Cloudflare Key，请检查账号额度是否正常。确认后点重试。")
          : L("云端服务暂时不可用，可能是服务器繁忙或网络拥堵。请稍后重试，或关闭上方开关稍后再试。"),
      TextStyle::caption2, TextTone::secondary));
  auto* retry = linkButton(L("重试"), QStringLiteral("retryButton"));
  // The click changes nothing in the pane itself; the spinner or the code appears once the state
  // has changed and refresh() sees it.
  connect(retry, &QPushButton::clicked, this, [this] { state_.publishToCloud(); });
  col->addWidget(retry, 0, Qt::AlignLeft);
  return box;
}

QWidget* ScanConnectBlock::qrAndText(const QString& pairing, const QString& hint) {
  const FormSizes& f = variant_ == PanelVariant::menu ? kMenuForm : kWindowForm;
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("qrAndText"));
  auto* col = column(w, f.groupSpacing);
  auto* hintLabel = new WrappingLabel(hint, TextStyle::caption, TextTone::secondary);
  col->addWidget(hintLabel);
  const QImage image = qrImage(pairing);
  // When no image could be made for the pairing, the code is left out, but the text and the copy
  // button below still give the user the whole pairing.
  if (!image.isNull()) {
    auto* qr = new QrView(f.qrSide, f.qrMargin, 14);
    qr->setObjectName(QStringLiteral("pairingQR"));
    qr->setImage(image);
    qr->setAccessibleName(pairing);
    col->addWidget(qr, 0, Qt::AlignHCenter);
    codes_.emplace_back(qr, pairing);
  }
  auto* row = new TintedBox(SystemColor::withOpacity(Glass::accent(), 0.12), 12);
  row->setObjectName(QStringLiteral("pairingTextRow"));
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(12, f.rowPadding, 12, f.rowPadding);
  rowLayout->setSpacing(10);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(kitFont(f.textStyle).pixelSize());
  // The width before the first layout: the row's in the panel's own width.
  auto* text = new PairingText(pairing, mono, (variant_ == PanelVariant::menu ? 288 : 560) - 24 - 30);
  rowLayout->addWidget(text, 1);
  auto* copy = new QToolButton;
  copy->setObjectName(QStringLiteral("copyPairing"));
  copy->setAutoRaise(true);
  copy->setIcon(SymbolIcon::icon(QStringLiteral("doc.on.doc"), Glass::accent()));
  copy->setToolTip(L("复制链接"));
  copy->setAccessibleName(copy->toolTip());
  auto clipboard = services_.clipboard;
  // Copies the pairing itself and not the label's text, which may be cut in the middle and contain
  // the break mark. Both values are captured by copy, so the handler does not depend on this
  // function's arguments. Without a clipboard the click does nothing.
  connect(copy, &QToolButton::clicked, this, [clipboard, pairing] {
    if (clipboard) clipboard->setText(pairing);
  });
  rowLayout->addWidget(copy);
  col->addWidget(row);
  return w;
}

// Used for the direct route alone; a missing relay code is explained in words instead.
QWidget* ScanConnectBlock::qrPlaceholder() { return new QrPlaceholder; }
