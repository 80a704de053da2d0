/*
 * Edits the settings of a self-hosted relay: address, certificate fingerprint, websocket address
 * and shared secret. The fields are filled from AgentState at construction and written back
 * together on save; cancel leaves the state untouched. Two static helpers do the work that needs
 * no widget, judging the scheme of the websocket address and generating a secret.
 */
#include "panel/RelayConfigPage.hpp"

#include <sodium.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "panel/SecretField.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SystemColors.hpp"

RelayConfigPage::RelayConfigPage(AgentState& state, const PanelServices& services, QWidget* parent)
    : PanelPart(parent), state_(state) {
  setObjectName(QStringLiteral("relayConfigPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kitLabel(L("自建 tessik-relay 代理"), TextStyle::headline));
  column->addWidget(new WrappingLabel(
      L("在你的服务器上运行 tessik-relay。QUIC 地址用于低延迟中继；WSS 地址与密钥用于 TCP/443 兜底和短链接。"),
      TextStyle::caption, TextTone::secondary));
  addr_ = panel::field(L("中继地址  host:port"), false, QStringLiteral("relayAddrInput"));
  fp_ = panel::field(L("证书指纹  (SHA-256)"), true, QStringLiteral("relayFpInput"));
  ws_ = panel::field(L(kWebsocketPlaceholderKey), false, QStringLiteral("relayWsURLInput"));
  column->addWidget(addr_);
  column->addWidget(fp_);
  column->addWidget(ws_);
  wsSchemeNote_ = panel::tintedLabel(L("此地址不是 wss://、ws://、https:// 或 http:// 地址，主机无法通过它连接中继。"),
                                     TextStyle::caption2, SystemColor::orange(), true);
  wsSchemeNote_->setObjectName(QStringLiteral("relayWsSchemeNote"));
  column->addWidget(wsSchemeNote_);
  // The note is advice only: it follows the typing, and save passes the address on whether or not
  // the note is showing.
  connect(ws_, &QLineEdit::textChanged, this,
          [this](const QString& text) { wsSchemeNote_->setVisible(websocketSchemeUnusable(text)); });
  auto* secretRow = new QHBoxLayout;
  secretRow->setSpacing(8);
  secret_ = new SecretField(services.ownerCheck);
  secret_->setObjectName(QStringLiteral("relaySecretInput"));
  secret_->setPlaceholderText(L("Relay shared secret"));
  secret_->lineEdit()->setFont(panel::monoFont(TextStyle::caption));
  QPushButton* generate = panel::button(L("生成"), TextStyle::body, QStringLiteral("generateSecret"));
  secretRow->addWidget(secret_, 1);
  secretRow->addWidget(generate);
  column->addLayout(secretRow);
  // The generated secret goes only into the field; it reaches the state when the owner saves.
  connect(generate, &QPushButton::clicked, this, [this] { secret_->setGeneratedText(generatedRelaySecret()); });
  column->addWidget(new WrappingLabel(
      L("密钥用于校验中继连接。请点「生成」得到高熵密钥，并在服务器上设为 TESSIK_RELAY_SHARED_SECRET（不要手敲弱口令）。"),
      TextStyle::caption2, TextTone::secondary));
  QPushButton* cancel = panel::button(L("取消"), TextStyle::body, QStringLiteral("cancel"));
  QPushButton* save = panel::button(L("保存"), TextStyle::body, QStringLiteral("save"));
  panel::makeDefault(save);
  column->addLayout(panel::trailingRow({cancel, save}));
  connect(cancel, &QPushButton::clicked, this, &PanelPart::closeRequested);
  // The fields are read and saved before the signal, because the frame replaces the page in
  // response to it. Nothing in the page is used afterwards.
  connect(save, &QPushButton::clicked, this, [this] {
    state_.saveRelayConfig(addr_->text(), fp_->text(), ws_->text(), secret_->text());
    emit closeRequested();
  });
  // The frame builds the page each time it opens it: the fields start from the settings.
  addr_->setText(state_.relayAddr());
  fp_->setText(state_.relayFingerprint());
  ws_->setText(state_.relayWebsocketURL());
  // Needed although textChanged is connected: setting an empty address on an empty field emits no
  // signal, and the note would keep the visibility it was built with.
  wsSchemeNote_->setVisible(websocketSchemeUnusable(ws_->text()));
  secret_->setStoredText(state_.relaySharedSecret());
}

bool RelayConfigPage::websocketSchemeUnusable(const QString& url) {
  const QString text = panel::trimmed(url);
  const qsizetype marker = text.indexOf(QStringLiteral("://"));
  if (marker < 0 || text.left(marker).contains(QLatin1Char('/'))) return false;
  for (const char* usable : {"wss://", "ws://", "https://", "http://"})
    if (text.startsWith(QLatin1String(usable))) return false;
  return true;
}

// Draws 43 characters from an alphabet of 62, each worth about 5.95 bits, for about 256 bits in
// total; 42 would give only about 250. Returns a null string if libsodium cannot be initialized.
QString RelayConfigPage::generatedRelaySecret() {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // 2^64 mod 62: products whose low half falls below it would favour some characters.
  constexpr uint64_t kThreshold = (0 - uint64_t(62)) % 62;
  // sodium_init() returns 1 when the library was already initialized, so only a negative result is
  // a failure.
  if (sodium_init() < 0) return {};
  QString out;
  out.reserve(43);
  while (out.size() < 43) {
    uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    // Multiplying by 62 spreads the 64-bit number over the range: the high half of the product is
    // an index from 0 to 61, and the low half decides whether the draw counts.
    const unsigned __int128 product = static_cast<unsigned __int128>(r) * 62;
    // The threshold is 16. For r = 2^63 the low half is 0, so the number is drawn again; for r =
    // 2^63 + 1 it is 62, and the high half 31 selects "V". After the rejection each index is hit
    // by equally many values of r.
    if (static_cast<uint64_t>(product) < kThreshold) continue;
    out.append(QLatin1Char(kAlphabet[static_cast<uint64_t>(product >> 64)]));
  }
  return out;
}
