/*
 * Lets a signed-in user enter or remove a Cloudflare TURN key of their own, and points a
 * signed-out one to the account page. All parts are built once; refresh() then switches between
 * the signed-out and signed-in halves, and between the configured key and the input fields,
 * whenever AgentState reports a change. save() passes the trimmed input to AgentState and finishes
 * only when that succeeds.
 */
#include "panel/CloudflareConfigPage.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "panel/SecretField.hpp"
#include "platform/urls/UrlOpener.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolView.hpp"

CloudflareConfigPage::CloudflareConfigPage(AgentState& state, const PanelServices& services, QWidget* parent)
    : PanelPart(parent), state_(state), services_(services) {
  setObjectName(QStringLiteral("cloudflareConfigPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kitLabel(L("自有 Cloudflare TURN Key"), TextStyle::headline));

  signedOut_ = new QWidget;
  auto* out = new QVBoxLayout(signedOut_);
  out->setContentsMargins(0, 0, 0, 0);
  out->setSpacing(12);
  out->addWidget(new WrappingLabel(L("请先登录 Brolvane 账号；登录后即可使用服务器代理（免费开放）。"), TextStyle::caption,
                                   TextTone::secondary));
  QPushButton* outCancel = panel::button(L("取消"), TextStyle::body, QStringLiteral("cancel"));
  QPushButton* signIn = panel::button(L("去登录…"), TextStyle::body, QStringLiteral("signIn"));
  panel::makeDefault(signIn);
  out->addLayout(panel::trailingRow({outCancel, signIn}));
  connect(outCancel, &QPushButton::clicked, this, &PanelPart::closeRequested);
  // The page does not navigate itself; it asks its host to open the account page in its place.
  connect(signIn, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::cloudAccount); });
  column->addWidget(signedOut_);

  signedIn_ = new QWidget;
  auto* in = new QVBoxLayout(signedIn_);
  in->setContentsMargins(0, 0, 0, 0);
  in->setSpacing(12);
  in->addWidget(new WrappingLabel(L("填入自己的 Cloudflare TURN Key 后，中转走你自己的 Cloudflare 账号，独享带宽、不受平台高峰影响。"),
                                  TextStyle::caption, TextTone::secondary));
  // This row and keyFields_ exclude each other in refresh(), so a configured key is not edited in
  // place: it has to be cleared before the fields for a new one appear.
  configuredRow_ = new QWidget;
  auto* row = new QHBoxLayout(configuredRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(new SymbolView(QStringLiteral("key.fill"), 12, TextTone::primary));
  configured_ = new ElidedLabel({}, TextStyle::caption, TextTone::primary, Qt::ElideMiddle);
  configured_->setObjectName(QStringLiteral("configuredKey"));
  row->addWidget(configured_, 1);
  clear_ = panel::button(L("清除自备 Key"), TextStyle::caption, QStringLiteral("clearTurnKey"));
  row->addWidget(clear_);
  in->addWidget(configuredRow_);
  // Nothing is changed locally. The row gives way to the input fields once state_ no longer has a
  // key ID and refresh() runs.
  connect(clear_, &QPushButton::clicked, this, [this] { state_.clearTurnKey(); });

  keyFields_ = new QWidget;
  auto* fields = new QVBoxLayout(keyFields_);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(12);
  keyID_ = panel::field(L("Cloudflare TURN Key ID"), true, QStringLiteral("turnKeyIDInput"));
  token_ = new SecretField(services_.ownerCheck);
  token_->setObjectName(QStringLiteral("turnTokenInput"));
  token_->setPlaceholderText(L("Cloudflare API Token"));
  token_->lineEdit()->setFont(panel::monoFont(TextStyle::caption));
  fields->addWidget(keyID_);
  fields->addWidget(token_);
  fields->addWidget(new WrappingLabel(
      L("在 Cloudflare 控制台开通 Realtime / TURN 服务后，创建一个 TURN Key，把 Key ID 与 API Token 填入上方。"),
      TextStyle::caption2, TextTone::secondary));
  QPushButton* docs = panel::button(L("如何申请 Cloudflare TURN Key？"), TextStyle::caption, QStringLiteral("turnDocs"));
  fields->addWidget(docs, 0, Qt::AlignLeft);
  // The URL service may be null, in which case the click does nothing.
  connect(docs, &QPushButton::clicked, this, [this] {
    const QUrl url(QString::fromLatin1(kTurnDocsURL));
    if (url.isValid() && services_.urls) services_.urls->open(url);
  });
  in->addWidget(keyFields_);

  status_ = panel::tintedLabel({}, TextStyle::caption2, SystemColor::orange(), true);
  status_->setObjectName(QStringLiteral("cloudStatus"));
  in->addWidget(status_);
  QPushButton* cancel = panel::button(L("取消"), TextStyle::body, QStringLiteral("cancel"));
  save_ = panel::button(L("保存"), TextStyle::body, QStringLiteral("save"));
  panel::makeDefault(save_);
  in->addLayout(panel::trailingRow({cancel, save_}));
  connect(cancel, &QPushButton::clicked, this, &PanelPart::closeRequested);
  connect(save_, &QPushButton::clicked, this, &CloudflareConfigPage::save);
  column->addWidget(signedIn_);

  // Connected before the key is requested below, so that a change reported at once is not missed.
  // The direct refresh() sets the first visibility, as no signal has fired yet.
  connect(&state_, &AgentState::changed, this, &CloudflareConfigPage::refresh);
  refresh();
  // Opened: the page shows the last known key at once and follows the cloud's answer.
  state_.refreshTurnKey();
}

// With both fields empty there is no key to store, and the button just finishes. This also covers
// a configured key whose hidden fields are empty. If only one field is filled, the pair still goes
// to saveTurnKey(), and its answer decides. On failure the page stays open with the input intact.
void CloudflareConfigPage::save() {
  const QString keyID = panel::trimmed(keyID_->text());
  const QString token = panel::trimmed(token_->text());
  // Used directly and also copied into the callback, which may run after the page is destroyed;
  // the QPointer turns that case into a no-op.
  auto finish = [self = QPointer<CloudflareConfigPage>(this)] {
    if (!self) return;
    AgentState& s = self->state_;
    // Reads the values when the save finishes, not when it was started. A missing token is passed
    // as an empty string.
    s.saveCloudflareConfig(s.cfBase(), s.cloudToken().value_or(QString()));
    // Close this page only while it is still the one on screen; a save that ends after
    // the user moved on leaves the other page alone.
    if (!self->isHidden()) emit self->closeRequested();
  };
  if (keyID.isEmpty() && token.isEmpty()) return finish();
  state_.saveTurnKey(keyID, token, [finish](bool ok) {
    if (ok) finish();
  });
}

void CloudflareConfigPage::refresh() {
  const bool in = state_.cloudLoggedIn();
  signedOut_->setVisible(!in);
  signedIn_->setVisible(in);
  const auto& key = state_.turnKeyID();
  configuredRow_->setVisible(key.has_value());
  keyFields_->setVisible(!key.has_value());
  // The text is set only when there is a key; without one the row is hidden, so old text does not
  // show.
  if (key) configured_->setText(L("已配置自备 Key：") + *key);
  // Both buttons are locked while a cloud request runs, so a save and a removal cannot be started
  // on top of each other from here.
  clear_->setEnabled(!state_.cloudBusy());
  save_->setEnabled(!state_.cloudBusy());
  const auto& status = state_.cloudStatus();
  status_->setVisible(status.has_value());
  status_->setText(status.value_or(QString()));
}
