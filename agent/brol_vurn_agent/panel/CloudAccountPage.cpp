/*
 * Stacks five alternative forms in one column and shows one at a time, chosen from the sign-in
 * state in AgentState and the form named in the shared CloudFormState. Typed text flows through
 * bound() into that shared state, and the buttons pass it from there to AgentState. After each
 * edit, answer or AgentState change, refresh() redraws the widgets from these two sources, so the
 * widgets hold no state of their own. Answers may arrive after the page is gone, so their
 * callbacks hold the typed state weakly and the page through a QPointer.
 */
#include "panel/CloudAccountPage.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "panel/LanguageMenu.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// Applies where a password is created: registering, resetting and changing. Signing in asks only
// for a non-empty password, so a shorter existing one can still be submitted.
constexpr int kMinPassword = 8;

// Giving the form to the layout's constructor installs the layout on it. The margins are zero
// because these columns sit inside the page's own column, and nested ones would otherwise be
// indented at each level.
QVBoxLayout* formColumn(QWidget* form) {
  auto* c = new QVBoxLayout(form);
  c->setContentsMargins(0, 0, 0, 0);
  c->setSpacing(12);
  return c;
}

// The weight is changed on a copy, because QWidget::font() returns a const reference, and then set
// back.
QLabel* formTitle(const QString& text) {
  QLabel* l = kitLabel(text, TextStyle::callout);
  QFont f = l->font();
  f.setWeight(QFont::DemiBold);
  l->setFont(f);
  return l;
}

// Returns its argument so that it can be nested inside bound(). The echo mode masks only the
// display: text() and textEdited still carry the real characters, which bound() relies on.
QLineEdit* secure(QLineEdit* e) {
  e->setEchoMode(QLineEdit::Password);
  return e;
}

}  // namespace

// Builds all the forms up front, so switching between them only changes visibility. A null input
// is replaced by a new state, so in_ is never null afterwards. It must not be reassigned later
// either, because bound() keeps pointers to the strings inside it.
CloudAccountPage::CloudAccountPage(AgentState& state, const PanelServices& services,
                                   std::shared_ptr<CloudFormState> input, QWidget* parent)
    : PanelPart(parent), state_(state), services_(services), in_(input ? std::move(input) : std::make_shared<CloudFormState>()) {
  setObjectName(QStringLiteral("cloudAccountPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kitLabel(L("Brolvane 账号"), TextStyle::headline));
  // Called when a request starts, it yields a pointer that turns null once the page is destroyed.
  // The callbacks test it before they call refresh().
  auto guard = [this] { return QPointer<CloudAccountPage>(this); };

  // ---- sign in / register ----
  auth_ = new QWidget;
  auth_->setObjectName(QStringLiteral("cloudAuthForm"));
  {
    auto* c = formColumn(auth_);
    authPicker_ = new SegmentedControl({L("登录"), L("注册")});
    authPicker_->setObjectName(QStringLiteral("authPicker"));
    c->addWidget(authPicker_);
    // Index 1 is registering and index 0 signing in. refresh() maps the form back to the same
    // indexes, so the order of the labels, this line and that one must change together.
    connect(authPicker_, &SegmentedControl::currentChanged, this,
            [this](int i) { setForm(i == 1 ? CloudForm::registerAccount : CloudForm::signIn); });
    signInHint_ = new WrappingLabel(
        L("登录后，这台电脑的连接信息会自动加入账号；你的其他设备会自动显示这台电脑并可直接连接。"), TextStyle::caption,
        TextTone::secondary);
    c->addWidget(signInHint_);
    auto* userRow = new QHBoxLayout;
    userRow->setSpacing(6);
    userRow->addWidget(new LanguageMenu(state_));
    userRow->addWidget(bound(panel::field(L("用户名"), false, QStringLiteral("cloudUserInput")), in_->user), 1);
    c->addLayout(userRow);
    c->addWidget(bound(secure(panel::field(L("密码"), false, QStringLiteral("cloudPassInput"))), in_->pass));
    // Groups the field and its hint so that refresh() can hide both at once. The field writes the
    // same email string as the recovery and binding forms, so an address typed here is already
    // filled in there.
    registerEmail_ = new QWidget;
    auto* re = formColumn(registerEmail_);
    re->addWidget(bound(panel::field(L("邮箱（可选）"), false, QStringLiteral("cloudEmailInput")), in_->email));
    re->addWidget(new WrappingLabel(L("绑定邮箱后，忘记密码时可通过邮箱验证码找回账号。"), TextStyle::caption2,
                                    TextTone::secondary));
    c->addWidget(registerEmail_);
    c->addWidget(statusLine(false));
    auto* row = new QHBoxLayout;
    forgotButton_ = panel::button(L("忘记密码？"), TextStyle::caption, QStringLiteral("forgotPassword"));
    row->addWidget(forgotButton_);
    row->addStretch(1);
    QPushButton* cancel = panel::button(L("取消"), TextStyle::body, QStringLiteral("cancel"));
    authSubmit_ = panel::button({}, TextStyle::body, QStringLiteral("authSubmit"));
    panel::makeDefault(authSubmit_);
    row->addWidget(cancel);
    row->addWidget(authSubmit_);
    c->addLayout(row);
    // The flag is shared with the binding form, so it is cleared before recovery opens. Otherwise
    // a code requested earlier would show the code and password fields straight away.
    connect(forgotButton_, &QPushButton::clicked, this, [this] {
      in_->codeSent = false;
      setForm(CloudForm::forgot);
    });
    connect(cancel, &QPushButton::clicked, this, &CloudAccountPage::closeCloudPage);
    // One button serves both modes, and the form is read at the time of the click. An empty e-mail
    // is passed as nullopt, so leaving out the optional address is distinct from giving one.
    connect(authSubmit_, &QPushButton::clicked, this, [this] {
      if (in_->form == CloudForm::registerAccount)
        state_.cloudRegister(in_->user, in_->pass, in_->email.isEmpty() ? std::nullopt : std::optional<QString>(in_->email));
      else
        state_.cloudLogin(in_->user, in_->pass);
      in_->pass.clear();  // at once, whatever the outcome
      // Changing in_ does not reach the widgets by itself; this call empties the visible password
      // field.
      refresh();
    });
  }
  column->addWidget(auth_);

  // ---- recovery ----
  forgotForm_ = new QWidget;
  forgotForm_->setObjectName(QStringLiteral("cloudForgotForm"));
  {
    auto* c = formColumn(forgotForm_);
    c->addWidget(formTitle(L("找回账号")));
    c->addWidget(bound(panel::field(L("注册时绑定的邮箱"), false, QStringLiteral("forgotEmailInput")), in_->email));
    forgotSend_ = panel::button({}, TextStyle::caption, QStringLiteral("forgotSend"));
    c->addWidget(forgotSend_, 0, Qt::AlignLeft);
    // Holds the code and new password fields, which stay hidden until a code has been sent. Both
    // strings are shared: code with the binding form, newPass with the form for changing the
    // password.
    forgotCode_ = new QWidget;
    auto* fc = formColumn(forgotCode_);
    fc->addWidget(bound(panel::field(L("验证码"), true, QStringLiteral("forgotCodeInput")), in_->code));
    fc->addWidget(bound(secure(panel::field(L("新密码"), false, QStringLiteral("forgotNewPassInput"))), in_->newPass));
    c->addWidget(forgotCode_);
    c->addWidget(statusLine(false));
    QPushButton* back = panel::button(L("返回"), TextStyle::body, QStringLiteral("forgotBack"));
    resetSubmit_ = panel::button(L("重置密码"), TextStyle::body, QStringLiteral("resetSubmit"));
    panel::makeDefault(resetSubmit_);
    c->addLayout(panel::trailingRow({back, resetSubmit_}));
    connect(back, &QPushButton::clicked, this, [this] { setForm(CloudForm::signIn); });
    // The answer is written to the kept state even when the page is gone, so a page built later
    // from that state still offers the code field. A failed resend sets the flag to false and
    // hides the fields again.
    connect(forgotSend_, &QPushButton::clicked, this, [this, guard] {
      state_.cloudForgotPassword(in_->email, [self = guard(), in = kept()](bool ok) {
        if (auto s = in.lock()) s->codeSent = ok;
        if (self) self->refresh();
      });
    });
    // On failure the callback returns early, and what was typed stays for another try. On success
    // the code and password are dropped before the form goes back to sign-in. codeSent is left
    // alone here, because the buttons that open recovery and binding clear it.
    connect(resetSubmit_, &QPushButton::clicked, this, [this, guard] {
      state_.cloudResetPassword(in_->code, in_->newPass, [self = guard(), in = kept()](bool ok) {
        auto s = in.lock();
        if (!s || !ok) return;
        s->newPass.clear();
        s->code.clear();
        s->form = CloudForm::signIn;
        if (self) self->refresh();
      });
    });
  }
  column->addWidget(forgotForm_);

  // ---- change password ----
  changeForm_ = new QWidget;
  changeForm_->setObjectName(QStringLiteral("cloudChangePasswordForm"));
  {
    auto* c = formColumn(changeForm_);
    c->addWidget(formTitle(L("修改密码")));
    c->addWidget(bound(secure(panel::field(L("当前密码"), false, QStringLiteral("cloudCurPassInput"))), in_->curPass));
    c->addWidget(bound(secure(panel::field(L("新密码"), false, QStringLiteral("cloudNewPassInput"))), in_->newPass));
    c->addWidget(statusLine(false));
    QPushButton* back = panel::button(L("返回"), TextStyle::body, QStringLiteral("changeBack"));
    changeSubmit_ = panel::button(L("保存"), TextStyle::body, QStringLiteral("changeSubmit"));
    panel::makeDefault(changeSubmit_);
    c->addLayout(panel::trailingRow({back, changeSubmit_}));
    // signIn doubles as the home form: while signed in, refresh() turns it into the account view,
    // so going back needs no form value of its own.
    connect(back, &QPushButton::clicked, this, [this] { setForm(CloudForm::signIn); });
    // Both passwords are cleared only on success, so after a refusal the user can correct one
    // without retyping the other. If the typed state itself has been freed, lock() gives null and
    // there is nothing left to update.
    connect(changeSubmit_, &QPushButton::clicked, this, [this, guard] {
      state_.cloudChangePassword(in_->curPass, in_->newPass, [self = guard(), in = kept()](bool ok) {
        auto s = in.lock();
        if (!s || !ok) return;
        s->curPass.clear();
        s->newPass.clear();
        s->form = CloudForm::signIn;
        if (self) self->refresh();
      });
    });
  }
  column->addWidget(changeForm_);

  // ---- bind e-mail ----
  bindForm_ = new QWidget;
  bindForm_->setObjectName(QStringLiteral("cloudBindEmailForm"));
  {
    auto* c = formColumn(bindForm_);
    bindTitle_ = formTitle({});
    c->addWidget(bindTitle_);
    c->addWidget(bound(panel::field(L("邮箱"), false, QStringLiteral("bindEmailInput")), in_->email));
    bindSend_ = panel::button({}, TextStyle::caption, QStringLiteral("bindSend"));
    c->addWidget(bindSend_, 0, Qt::AlignLeft);
    bindCode_ = new QWidget;
    formColumn(bindCode_)->addWidget(bound(panel::field(L("验证码"), true, QStringLiteral("bindCodeInput")), in_->code));
    c->addWidget(bindCode_);
    c->addWidget(statusLine(false));
    QPushButton* back = panel::button(L("返回"), TextStyle::body, QStringLiteral("bindBack"));
    verifySubmit_ = panel::button(L("验证"), TextStyle::body, QStringLiteral("verifySubmit"));
    panel::makeDefault(verifySubmit_);
    c->addLayout(panel::trailingRow({back, verifySubmit_}));
    connect(back, &QPushButton::clicked, this, [this] { setForm(CloudForm::signIn); });
    // Works like sending the recovery code and sets the same flag, here for the address being
    // bound.
    connect(bindSend_, &QPushButton::clicked, this, [this, guard] {
      state_.cloudBindEmail(in_->email, [self = guard(), in = kept()](bool ok) {
        if (auto s = in.lock()) s->codeSent = ok;
        if (self) self->refresh();
      });
    });
    // Success drops the used code and returns to the account view. The badge and buttons there are
    // drawn from what AgentState holds, not from this answer.
    connect(verifySubmit_, &QPushButton::clicked, this, [this, guard] {
      state_.cloudVerifyEmail(in_->code, [self = guard(), in = kept()](bool ok) {
        auto s = in.lock();
        if (!s || !ok) return;
        s->code.clear();
        s->form = CloudForm::signIn;
        if (self) self->refresh();
      });
    });
  }
  column->addWidget(bindForm_);

  // ---- signed in ----
  signedIn_ = new QWidget;
  signedIn_->setObjectName(QStringLiteral("cloudSignedInView"));
  {
    auto* c = formColumn(signedIn_);
    auto* userRow = new QHBoxLayout;
    userRow->setSpacing(6);
    userRow->addWidget(new SymbolView(QStringLiteral("person.crop.circle.badge.checkmark"), 14, TextTone::primary));
    userLabel_ = kitLabel({}, TextStyle::callout);
    userLabel_->setObjectName(QStringLiteral("cloudUsername"));
    userRow->addWidget(userLabel_, 1);
    c->addLayout(userRow);
    auto* emailRow = new QHBoxLayout;
    emailRow->setSpacing(6);
    emailRow->addWidget(new SymbolView(QStringLiteral("envelope"), 12, TextTone::primary));
    emailLabel_ = new ElidedLabel({}, TextStyle::caption, TextTone::primary, Qt::ElideMiddle);
    emailLabel_->setObjectName(QStringLiteral("cloudEmail"));
    emailRow->addWidget(emailLabel_, 1);
    // The green is only a starting value; refresh() recolours the badge according to the
    // verification state.
    verifiedBadge_ = panel::tintedLabel({}, TextStyle::caption2, SystemColor::green(), false);
    verifiedBadge_->setObjectName(QStringLiteral("verifiedBadge"));
    emailRow->addWidget(verifiedBadge_);
    c->addLayout(emailRow);
    c->addWidget(new WrappingLabel(
        L("这台电脑已自动加入账号的「远程桌面」列表；其他设备登录同一账号即可看到并直接连接。"), TextStyle::caption,
        TextTone::secondary));
    c->addWidget(statusLine(true));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    QPushButton* change = panel::button(L("修改密码"), TextStyle::caption, QStringLiteral("changePassword"));
    emailButton_ = panel::button({}, TextStyle::caption, QStringLiteral("emailButton"));
    verifyButton_ = panel::button(L("验证邮箱"), TextStyle::caption, QStringLiteral("verifyEmail"));
    buttons->addWidget(change);
    buttons->addWidget(emailButton_);
    buttons->addWidget(verifyButton_);
    buttons->addStretch(1);
    c->addLayout(buttons);
    // Shared by the buttons for changing and for verifying the address. It starts from the bound
    // address, so verifying that one needs no typing, or from an empty string if there is none.
    // The assignments come before setForm(), whose refresh() copies them into the fields.
    auto openBind = [this] {
      in_->email = state_.cloudEmail().value_or(QString());
      in_->codeSent = false;
      setForm(CloudForm::bindEmail);
    };
    connect(change, &QPushButton::clicked, this, [this] { setForm(CloudForm::changePassword); });
    connect(emailButton_, &QPushButton::clicked, this, openBind);
    connect(verifyButton_, &QPushButton::clicked, this, openBind);
    auto* last = new QHBoxLayout;
    QPushButton* sync = panel::button(L("同步当前配置"), TextStyle::caption, QStringLiteral("syncConfig"));
    QPushButton* logout = panel::button(L("退出登录"), TextStyle::caption, QStringLiteral("signOut"));
    QPushButton* done = panel::button(L("完成"), TextStyle::caption, QStringLiteral("done"));
    panel::makeDefault(done);
    last->addWidget(sync);
    last->addStretch(1);
    last->addWidget(logout);
    last->addWidget(done);
    c->addLayout(last);
    connect(sync, &QPushButton::clicked, this, [this] { state_.publishToCloud(); });
    connect(logout, &QPushButton::clicked, this, [this] { state_.cloudLogout(); });
    connect(done, &QPushButton::clicked, this, &CloudAccountPage::closeCloudPage);
  }
  column->addWidget(signedIn_);

  // Connected and called last, because refresh() touches widgets of every form and the pointers to
  // them are uninitialized until their blocks above have run.
  connect(&state_, &AgentState::changed, this, &CloudAccountPage::refresh);
  refresh();
}

// Ties a field to a string in both directions: edits are stored at once, and refresh() writes the
// string back through fields_. textEdited fires only for user input, not for setText(), so the
// write-back cannot loop. The string must live as long as the page, which holds for members of
// *in_. The refresh per keystroke keeps the submit buttons in step with the input.
QLineEdit* CloudAccountPage::bound(QLineEdit* edit, QString& value) {
  fields_.emplace_back(edit, &value);
  connect(edit, &QLineEdit::textEdited, this, [this, &value](const QString& text) {
    value = text;
    refresh();
  });
  return edit;
}

// Each form has its own label because only one form is visible. Collecting the labels in
// statusLabels_ lets refresh() give them all the same text.
QLabel* CloudAccountPage::statusLine(bool signedInStyle) {
  QLabel* l = signedInStyle ? new WrappingLabel({}, TextStyle::caption2, TextTone::secondary)
                            : panel::tintedLabel({}, TextStyle::caption2, SystemColor::orange(), true);
  l->setObjectName(QStringLiteral("cloudStatus"));
  statusLabels_.push_back(l);
  return l;
}

// Requests current account data, then draws what is already known without waiting for the answer.
void CloudAccountPage::panelAppeared() {
  state_.refreshCloudAccount();
  refresh();
}

// The reset acts on the shared state, so a page built from it later also opens at sign-in, without
// passwords or codes. refresh() then empties the fields of this page.
void CloudAccountPage::closeCloudPage() {
  emit closeRequested();
  in_->form = CloudForm::signIn;
  in_->codeSent = false;
  in_->pass.clear();
  in_->curPass.clear();
  in_->newPass.clear();
  in_->code.clear();
  refresh();
}

// The value is a request: refresh() shows it only if it suits the sign-in state. For example,
// bindEmail set while signed out still shows the sign-in form.
void CloudAccountPage::setForm(CloudForm form) {
  in_->form = form;
  refresh();
}

// Asks isHidden() rather than isVisible(), because the latter is false for every form while the
// page or panel around them is hidden. refresh() leaves one form unhidden, so after construction
// the null result is only a fallback.
QWidget* CloudAccountPage::shownForm() const {
  for (QWidget* w : {auth_, forgotForm_, changeForm_, bindForm_, signedIn_})
    if (!w->isHidden()) return w;
  return nullptr;
}

// Redraws the whole page from AgentState and in_. It runs on each keystroke as well as on answers,
// so it has to stay cheap and give the same result when repeated.
void CloudAccountPage::refresh() {
  const bool in = state_.cloudLoggedIn();
  QWidget* shown = nullptr;
  if (in) {
    // Forms meant for the other sign-in state fall through to the default view. After a successful
    // sign-in the form is still signIn, and that alone brings up the account view; registerAccount
    // does the same.
    shown = in_->form == CloudForm::bindEmail ? bindForm_ : in_->form == CloudForm::changePassword ? changeForm_ : signedIn_;
  } else {
    shown = in_->form == CloudForm::forgot ? forgotForm_ : auth_;
  }
  for (QWidget* w : {auth_, forgotForm_, changeForm_, bindForm_, signedIn_}) w->setVisible(w == shown);

  // Equal text is skipped, because setText() would move the cursor to the end and clear the undo
  // history while the user types. Fields sharing a string, such as the three for the e-mail, are
  // brought in line here.
  for (auto& [edit, value] : fields_)
    if (edit->text() != *value) edit->setText(*value);
  const QString status = state_.cloudStatus().value_or(QString());
  for (QLabel* l : statusLabels_) {
    l->setText(status);
    l->setVisible(state_.cloudStatus().has_value());
  }
  const bool busy = state_.cloudBusy();
  // Uses graphemeCount() instead of QString::size(), which counts UTF-16 units: a single emoji can
  // have a size of 2 or more and would pass as several characters.
  const int passLen = panel::graphemeCount(in_->pass), newLen = panel::graphemeCount(in_->newPass);

  // Sign in / register.
  const bool registering = in_->form == CloudForm::registerAccount;
  authPicker_->setCurrentIndex(registering ? 1 : 0);
  signInHint_->setVisible(!registering);
  registerEmail_->setVisible(registering);
  forgotButton_->setVisible(!registering);
  if (registering) {
    authSubmit_->setText(busy ? L("正在注册…") : L("注册"));
    // With a user name and no request running, 7 characters keep the button disabled and 8 enable
    // it.
    authSubmit_->setEnabled(!busy && !in_->user.isEmpty() && passLen >= kMinPassword);
  } else {
    authSubmit_->setText(busy ? L("正在登录…") : L("登录"));
    authSubmit_->setEnabled(!busy && !in_->user.isEmpty() && !in_->pass.isEmpty());
  }
  authSubmit_->setAccessibleName(authSubmit_->text());

  // Recovery.
  const QString sendText = in_->codeSent ? L("重新发送验证码") : L("发送验证码");
  forgotSend_->setText(sendText);
  forgotSend_->setEnabled(!busy && !in_->email.isEmpty());
  // Before a code is sent, only the address and the send button are offered. The submit button is
  // hidden together with the fields it depends on.
  forgotCode_->setVisible(in_->codeSent);
  resetSubmit_->setVisible(in_->codeSent);
  resetSubmit_->setEnabled(!busy && !in_->code.isEmpty() && newLen >= kMinPassword);

  // Change password.
  changeSubmit_->setEnabled(!busy && !in_->curPass.isEmpty() && newLen >= kMinPassword);

  // Bind e-mail.
  const auto& email = state_.cloudEmail();
  // Here the address is the one the account has, not the one being typed in in_->email.
  bindTitle_->setText(email ? L("更换 / 验证邮箱") : L("绑定邮箱"));
  bindSend_->setText(sendText);
  bindSend_->setEnabled(!busy && !in_->email.isEmpty());
  bindCode_->setVisible(in_->codeSent);
  verifySubmit_->setVisible(in_->codeSent);
  verifySubmit_->setEnabled(!busy && !in_->code.isEmpty());

  // Signed in.
  userLabel_->setText(state_.cloudUsername().value_or(QString()));
  userLabel_->setAccessibleName(userLabel_->text());
  emailLabel_->setText(email.value_or(L("未绑定邮箱")));
  applyTextStyle(emailLabel_, TextStyle::caption, email ? TextTone::primary : TextTone::secondary);
  const auto& verified = state_.cloudEmailVerified();
  // The verification state is optional, so there are three cases: unknown hides the badge, false
  // shows it in orange and true in green. Without an address it is hidden whatever the state.
  verifiedBadge_->setVisible(email && verified);
  if (email && verified) {
    verifiedBadge_->setText(*verified ? L("已验证") : L("未验证"));
    QPalette p = verifiedBadge_->palette();
    p.setColor(QPalette::WindowText, *verified ? SystemColor::green() : SystemColor::orange());
    verifiedBadge_->setPalette(p);
  }
  emailButton_->setText(email ? L("更换邮箱") : L("绑定邮箱"));
  emailButton_->setAccessibleName(emailButton_->text());
  // Compares the optional itself with false. An empty optional does not equal false, so the button
  // appears only when the address is known to be unverified; writing !verified would instead match
  // the unknown state.
  verifyButton_->setVisible(email && verified == false);
}
