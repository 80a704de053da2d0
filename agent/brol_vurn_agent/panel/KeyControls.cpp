/*
 * Shows the settings of the connection key and lets the owner change them. KeyControls decides in
 * its constructor which controls exist, from the state and pairing of that moment: the key box and
 * its buttons appear when a separate key, a pairing and an active key are all present. Switching
 * the key off and opening the custom-key page go through runOwnerChecked(), while switching it on
 * is saved directly. KeyConfigPage edits the stored key and saves it through the same
 * saveKeyConfig() call as the checkbox.
 */
#include "panel/KeyControls.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "panel/ConnectionKeyBox.hpp"
#include "panel/SecretField.hpp"
#include "platform/owner/OwnerCheck.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"

// Renewal is checked again at the moment of use, since the button that leads here may have been
// built while it was still allowed. When it no longer is, the running service is left alone.
void rotateConnectionKey(AgentState& state) {
  if (!state.canRotateConnectionKey()) return;
  state.stop();
  state.start();
}

namespace {
QPushButton* keyCaptionButton(const QString& text, const QString& name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setAccessibleName(text);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  applyTextStyle(b, TextStyle::caption);
  return b;
}
}  // namespace

KeyControls::KeyControls(PanelVariant variant, const std::optional<QString>& pairing, AgentState& state,
                         const PanelServices& services, QWidget* parent)
    : PanelPart(parent), state_(state), services_(services) {
  setObjectName(QStringLiteral("keyControls"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  requireKey_ = new QCheckBox(L("需要密钥"), this);
  requireKey_->setObjectName(QStringLiteral("requireKey"));
  requireKey_->setAccessibleName(requireKey_->text());
  applyTextStyle(requireKey_, TextStyle::callout);
  requireKey_->setChecked(state_.separateKey());
  // Uses clicked and not toggled: setChecked() does not emit clicked, so putting the box back
  // inside the handler does not run the handler again.
  connect(requireKey_, &QCheckBox::clicked, this, [this](bool on) {
    requireKey_->setChecked(state_.separateKey());  // the state decides what is shown
    // Requiring a key only narrows access, so no owner check is made. The stored custom key is
    // passed on unchanged.
    if (on) {
      state_.saveKeyConfig(true, state_.customKey());
      return;
    }
    // Dropping the key opens the machine to anyone with the pairing: the owner decides.
    if (!services_.ownerCheck) return;
    // The callback guards the state and does not capture this, so the answer still takes effect if
    // these controls are destroyed while the question is open. The custom key is read when the
    // callback runs, not when the box was clicked.
    QPointer<AgentState> guard(&state_);
    runOwnerChecked(*services_.ownerCheck, L("关闭连接密钥需要验证身份"), [guard] {
      if (guard) guard->saveKeyConfig(false, guard->customKey());
    });
  });
  column->addWidget(requireKey_);

  // In the other variants approval_ stays null, so callers of approval() must expect that.
  if (variant == PanelVariant::menu) {
    approval_ = new QCheckBox(L("新连接需我允许"), this);
    approval_->setObjectName(QStringLiteral("requireApproval"));
    approval_->setAccessibleName(approval_->text());
    applyTextStyle(approval_, TextStyle::callout);
    // Set before the connection is made, so that the initial value is not written back to the
    // state as if the user had chosen it.
    approval_->setChecked(state_.requireApproval());
    connect(approval_, &QCheckBox::toggled, this, [this](bool on) { state_.setRequireApproval(on); });
    column->addWidget(approval_);
  }

  // Without a separate key or a pairing there is nothing to pass on to the other side. The key box
  // and both buttons then stay null, and their accessors return null.
  if (!state_.separateKey() || !pairing) return;
  const bool custom = !state_.customKey().isEmpty();
  auto* explanation = new WrappingLabel(custom ? L("二维码不含密钥。把下面的密码告诉对方，连接时输入。")
                                               : L("二维码不含密钥。把下面的验证码告诉对方，连接时输入；每次开启会刷新。"),
                                        TextStyle::caption2, TextTone::secondary);
  explanation->setObjectName(QStringLiteral("keyExplanation"));
  column->addWidget(explanation);

  // A key can be required while none is active; the explanation then stands alone.
  const auto key = state_.activeConnectionKey();
  if (!key) return;
  AgentState* s = &state_;
  // The callbacks hold a plain pointer, so the state must outlive the box. Whether the key is
  // revealed is kept in the state and not in this widget, so it survives a rebuild of the
  // controls.
  keyBox_ = new ConnectionKeyBox(
      *key, state_.canRotateConnectionKey(), [s] { rotateConnectionKey(*s); },
      Binding<bool>{[s] { return s->keyRevealed(); }, [s](bool on) { s->setKeyRevealed(on); }}, false,
      services_.ownerCheck, services_.clipboard, this);
  column->addWidget(keyBox_);
  auto* row = new QHBoxLayout;
  history_ = keyCaptionButton(L("连接历史"), QStringLiteral("historyButton"), this);
  connect(history_, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::history); });
  custom_ = keyCaptionButton(custom ? L("修改密码…") : L("自定义密码"), QStringLiteral("customKeyButton"), this);
  connect(custom_, &QPushButton::clicked, this, &KeyControls::openKeyConfig);
  row->addWidget(history_);
  row->addStretch(1);
  row->addWidget(custom_);
  column->addLayout(row);
}

// Does nothing without an owner check. The controls may be rebuilt while the owner is being asked,
// and then the page is not opened.
void KeyControls::openKeyConfig() {
  if (!services_.ownerCheck) return;
  QPointer<KeyControls> self(this);
  runOwnerChecked(*services_.ownerCheck, L("修改连接密钥需要验证身份"), [self] {
    if (self) emit self->openRequested(PanelPage::keyConfig);
  });
}

KeyConfigPage::KeyConfigPage(AgentState& state, const PanelServices& services, QWidget* parent)
    : PanelPart(parent), state_(state), field_(new SecretField(services.ownerCheck, this)) {
  setObjectName(QStringLiteral("keyConfigPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kitLabel(L("修改连接密钥"), TextStyle::headline));
  column->addWidget(new WrappingLabel(L("自定义密钥（留空＝随机验证码，每次开启刷新）"), TextStyle::caption, TextTone::secondary));
  field_->setObjectName(QStringLiteral("customKeyInput"));
  field_->setPlaceholderText(L("留空＝随机验证码"));
  // The page is opened only after the owner check: the stored key may be shown at once.
  field_->setGeneratedText(state_.customKey());
  // The system's fixed font brings its own size, so the caption's pixel size is carried over to
  // match the texts around it.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(kitFont(TextStyle::caption).pixelSize());
  field_->lineEdit()->setFont(mono);
  column->addWidget(field_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(L("取消"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  auto* save = new QPushButton(L("保存"), this);
  save->setObjectName(QStringLiteral("saveButton"));
  save->setDefault(true);
  save->setAutoDefault(true);
  row->addWidget(cancel);
  row->addWidget(save);
  column->addLayout(row);
  column->addStretch(1);
  connect(cancel, &QPushButton::clicked, this, &PanelPart::closeRequested);
  connect(save, &QPushButton::clicked, this, &KeyConfigPage::save);
  connect(field_->lineEdit(), &QLineEdit::returnPressed, this, &KeyConfigPage::save);
}

// Passes true whatever the setting was before, so saving here also turns the separate key on. The
// text goes in as typed; an empty one selects the random code.
void KeyConfigPage::save() {
  state_.saveKeyConfig(true, field_->text());
  emit closeRequested();
}
