/*
 * Fills a fixed frame with one screen at a time: a notice while sharing is unavailable, else the
 * list, the form or the created link. setMode() and relevant state changes lead to
 * rebuildContent(), which discards the old screen and builds the new one from the members, so what
 * must survive a switch is kept in form_, shares_, created_, errorText_ and hostName_. Cloud calls
 * are handed to runForView as a worker step and an answer step; the worker step uses copies alone,
 * and the answer step writes the members and redraws. Smaller changes inside the form are made in
 * place by refreshForm() and rebuildCustomTags().
 */
#include "share/ShareManagerSheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimeZone>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "host/HostName.hpp"
#include "panel/PageSupport.hpp"
#include "panel/QrCode.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "share/HostFacts.hpp"
#include "share/ShareWidgets.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/FlowLayout.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

QLabel* headline(const QString& text) { return kitLabel(text, TextStyle::headline); }

QLabel* redCaption(const QString& text, const QString& objectName) {
  auto* l = panel::tintedLabel(text, TextStyle::caption, SystemColor::red(), true);
  l->setObjectName(objectName);
  return l;
}

QPushButton* prominent(const QString& text, const QString& objectName) { return prominentButton(text, objectName); }

// A stepper: the label row with the value on the right and -/+ buttons.
struct Stepper {
  QWidget* widget;
  // Starts empty: stepper() does not write it, not even on a change. The caller keeps the pointer
  // and sets the text, so it can add a unit or show a different number than the spin box holds.
  QLabel* value;
  QSpinBox* spin;
};

// Builds the row and reports changes through the callback. The number is shown by a separate label
// because the spin box is cut down to its arrows.
Stepper stepper(const QString& label, const QString& objectName, int min, int max, int value,
                std::function<void(int)> changed) {
  auto* w = new QWidget;
  w->setObjectName(objectName);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(kitLabel(label, TextStyle::body));
  row->addStretch(1);
  auto* shown = new QLabel;
  shown->setObjectName(objectName + QStringLiteral("Value"));
  shown->setFont(panel::monoFont(TextStyle::body));
  row->addWidget(shown);
  auto* spin = new QSpinBox;
  spin->setObjectName(objectName + QStringLiteral("Spin"));
  spin->setRange(min, max);
  // Set before the signal is connected, so building a form never calls back. A callback at this
  // point would reach refreshForm() while some of the form's widgets do not exist yet.
  spin->setValue(value);
  spin->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  // Just wide enough for the arrows; the box's own number has no room, and the label beside it
  // takes its place.
  spin->setFixedWidth(18);
  spin->setAccessibleName(label);
  // The row is the connection's context, so the callback cannot outlive the row it belongs to.
  QObject::connect(spin, &QSpinBox::valueChanged, w, [changed](int v) { changed(v); });
  row->addWidget(spin);
  return {w, shown, spin};
}

// A switch row: the label and the switch on the right.
QWidget* switchRow(const QString& label, const QString& objectName, bool on, std::function<void(bool)> changed) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  auto* box = new QCheckBox(label);
  box->setObjectName(objectName);
  box->setAccessibleName(label);
  box->setFont(kitFont(TextStyle::body));
  // Also set before the connection: restoring a stored value is not reported as a click by the
  // user.
  box->setChecked(on);
  QObject::connect(box, &QCheckBox::toggled, w, [changed](bool v) { changed(v); });
  row->addWidget(box);
  row->addStretch(1);
  return w;
}

QWidget* captionAndField(const QString& caption, QLineEdit* field, int spacing) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(spacing);
  col->addWidget(new WrappingLabel(caption, TextStyle::caption, TextTone::secondary));
  col->addWidget(field);
  return w;
}

}  // namespace

// Shows the first screen from the state alone and sends no request; the list is loaded when the
// sheet is first shown. The frame must come first, since rebuildContent() adds its screen to
// contentLayout_.
ShareManagerSheet::ShareManagerSheet(AgentState& state, Services services, QWidget* parent)
    : QDialog(parent), state_(state), services_(std::move(services)) {
  setObjectName(QStringLiteral("ShareManagerSheet"));
  setMinimumSize(kMinimumSize);
  resize(kIdealSize);
  contentLayout_ = sheetFrame(this, QStringLiteral("square.and.arrow.up"), SystemColor::blue(), L("分享这台电脑"),
                              L("生成限时、可撤销的访客链接（不含永久密钥）"));
  connect(&state_, &AgentState::changed, this, &ShareManagerSheet::stateChanged);
  rebuildContent();
}

ShareManagerSheet::~ShareManagerSheet() = default;

void ShareManagerSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A sheet that is hidden and shown again keeps its list. Later loads come from a revocation or
  // from leaving the created view.
  if (!shownOnce_) {
    shownOnce_ = true;
    reload();
  }
}

// Read while a card is built, so a chip that depends on the time is as old as the last rebuild; no
// timer redraws it.
Clock::TimePoint ShareManagerSheet::now() const {
  return services_.clock ? services_.clock->now() : std::chrono::system_clock::now();
}

std::optional<CloudAPI> ShareManagerSheet::api() const { return cloudClient(state_); }

// Both are needed: the room is what a new link is bound to, and the client is what makes the
// request.
bool ShareManagerSheet::available() const { return state_.shareRoom() && api(); }

// Names the first missing condition in the order the user has to meet them: sign in, switch the
// service on, allow the relay. The last text covers the case where all three hold and there is
// still no room. It does not test for success, so callers ask available() first.
QString ShareManagerSheet::unavailableMessage() const {
  if (!api()) return L("请先在「账号」页登录，分享链接需要通过云端签发访客凭据。");
  if (!state_.serviceEnabled()) return L("请先打开「允许远程连接」，分享链接绑定当前服务的房间标识。");
  if (!state_.offerRelay()) return L("请先开启「允许服务端中继」，访客通过云端房间找到这台电脑。");
  return L("云端房间尚未就绪，稍候片刻或重启服务后再试。");
}

// Empty until a first answer has brought the name. Links built before that carry an empty name,
// which is why the answer handlers store the name before they redraw.
QString ShareManagerSheet::hostNameNow() const { return hostName_.value_or(QString()); }

QString ShareManagerSheet::webLink(const CloudAPI::VurnShareInfo& share) const {
  return fromStd(CloudAPI::httpsShareLink(share.tessikshare, hostNameNow().toStdString()));
}

void ShareManagerSheet::copyLink(const CloudAPI::VurnShareInfo& share) {
  // Without a clipboard service the click does nothing. The link is built anew here, with the host
  // name known at the time of the click.
  if (services_.clipboard) services_.clipboard->setText(webLink(share));
}

// A share without an expiry time is permanent. Otherwise the time point is turned into
// milliseconds since the epoch, placed in the chosen zone and written in the short format of the
// chosen locale.
QString ShareManagerSheet::expiryLine(const CloudAPI::VurnShareInfo& share) const {
  if (!share.expiresAt) return L("永久有效，可随时在列表中撤销");
  const QTimeZone zone = services_.timeZone.value_or(QTimeZone::systemTimeZone());
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(share.expiresAt->time_since_epoch()).count(), zone);
  return L("有效期至") + u' ' + services_.locale.toString(at, QLocale::ShortFormat);
}

// Rebuilds even when the mode stays the same. The form's values and the last error are left as
// they are, so going back to the list and into the form again shows what was typed before.
void ShareManagerSheet::setMode(Mode mode) {
  mode_ = mode;
  rebuildContent();
}

// The state can change for reasons that do not matter here. Comparing the key keeps the present
// screen in those cases, so a half-filled form does not lose its focus and scroll position; a new
// reason for being unavailable changes the key and so the notice.
void ShareManagerSheet::stateChanged() {
  const QString key = available() ? QStringLiteral("on") : unavailableMessage();
  if (key != screenKey_) rebuildContent();
}

// The one place that swaps screens. It takes the old one out, forgets the pointers into it, builds
// the new one and only then fills in the form's changing parts.
void ShareManagerSheet::rebuildContent() {
  if (screen_) {
    // Out of the tree now; deleted once the event (a click on one of its buttons,
    // perhaps) that led here has returned.
    screen_->hide();
    screen_->setParent(nullptr);
    screen_->deleteLater();
  }
  // These point into the screen just discarded. Null tells refreshForm() and rebuildCustomTags()
  // that no form is shown, so a late answer cannot write to widgets that are about to be deleted.
  rentalBox_ = nullptr;
  concurrentValue_ = nullptr;
  concurrentStepper_ = nullptr;
  maxHoursValue_ = nullptr;
  customRows_ = nullptr;
  addTag_ = nullptr;
  formError_ = nullptr;
  createButton_ = nullptr;
  createSpinner_ = nullptr;
  // Must be formed in the same way as in stateChanged(), or each state change would look like a
  // new one.
  screenKey_ = available() ? QStringLiteral("on") : unavailableMessage();
  // Being unavailable wins over the mode, and mode_ is kept, so the user returns to the same
  // screen once sharing works again. The created view needs a share to show; without one the list
  // stands in.
  if (!available()) screen_ = buildNotice();
  else if (mode_ == Mode::list) screen_ = buildList();
  else if (mode_ == Mode::create) screen_ = buildForm();
  else if (created_) screen_ = buildCreated(*created_);
  else screen_ = buildList();
  contentLayout_->addWidget(screen_);
  screen_->show();  // at once, not at the next turn of the event loop
  // Has to wait until buildForm() has returned, because it writes to widgets from all over the
  // form.
  if (mode_ == Mode::create && available()) refreshForm();
}

QWidget* ShareManagerSheet::buildNotice() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("unavailableNotice"));
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(10);
  col->addStretch(1);
  auto* symbol = new QLabel;
  symbol->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.bubble"), 30,
                                       kitTextColor(palette(), TextTone::secondary)));
  col->addWidget(symbol, 0, Qt::AlignHCenter);
  auto* message = new WrappingLabel(unavailableMessage(), TextStyle::callout);
  message->setObjectName(QStringLiteral("noticeMessage"));
  message->setAlignment(Qt::AlignHCenter);
  col->addWidget(message);
  col->addStretch(1);
  return w;
}

// ---- list ----

QWidget* ShareManagerSheet::buildList() {
  // The error, if there is one, stands above whatever follows: a busy bar while a first load runs,
  // a hint when there are no shares, or the cards. Cards already loaded therefore stay visible
  // next to a failed request.
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("listView"));
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(12);
  auto* add = prominent(L("新建分享链接"), QStringLiteral("newShareButton"));
  add->setIcon(SymbolIcon::icon(QStringLiteral("plus"), Qt::white));
  add->setMinimumHeight(32);
  connect(add, &QPushButton::clicked, this, [this] { setMode(Mode::create); });
  col->addWidget(add);
  if (errorText_) col->addWidget(redCaption(*errorText_, QStringLiteral("errorText")));
  if (loading_ && shares_.empty()) {
    auto* progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("loadingIndicator"));
    // A range of 0 to 0 makes the bar a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    col->addWidget(progress);
  } else if (shares_.empty()) {
    auto* empty = new WrappingLabel(L("还没有分享链接。新建一个，把这台电脑限时分享给其他账号。"), TextStyle::callout,
                                    TextTone::secondary);
    empty->setObjectName(QStringLiteral("emptyText"));
    empty->setContentsMargins(0, 24, 0, 24);
    col->addWidget(empty);
  } else {
    QVBoxLayout* cardsLayout = nullptr;
    auto* scroll = scrollColumn(0, 8, &cardsLayout);
    scroll->setObjectName(QStringLiteral("shareList"));
    for (const auto& share : shares_) cardsLayout->addWidget(buildShareCard(share));
    cardsLayout->addStretch(1);
    col->addWidget(scroll, 1);
    // Returns early because the scroll area already takes the spare height; the stretch below
    // would claim a part of it.
    return w;
  }
  col->addStretch(1);
  return w;
}

// Builds one card from a share. The buttons' handlers hold their own copy of it, since shares_ is
// replaced as a whole when a load returns.
QWidget* ShareManagerSheet::buildShareCard(const CloudAPI::VurnShareInfo& share) {
  // The card's layout is filled first and given to its widget last: a layout on a
  // widget asks for a relayout with every addition, which adds up over a long list.
  auto* content = new QWidget;
  auto* col = new QVBoxLayout;
  col->setContentsMargins(10, 10, 10, 10);
  col->setSpacing(6);
  // Line 1: the web link, copy, revoke.
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  // Cut in the middle when too long, so both the start and the end of the link stay readable.
  // Copying uses the whole link, not this shortened text.
  auto* link = new ElidedLabel(webLink(share), TextStyle::callout, TextTone::primary, Qt::ElideMiddle);
  link->setObjectName(QStringLiteral("shareLink"));
  link->setFont(panel::monoFont(TextStyle::callout));
  first->addWidget(link, 1);
  first->addSpacing(8);
  auto* copy = panel::plainButton(QString(), TextStyle::body, QStringLiteral("copyButton"));
  copy->setIcon(SymbolIcon::icon(QStringLiteral("doc.on.doc"), Glass::accent()));
  copy->setToolTip(L("复制链接"));
  copy->setAccessibleName(L("复制链接"));
  connect(copy, &QPushButton::clicked, this, [this, share] { copyLink(share); });
  first->addWidget(copy);
  // A revoked share keeps its card and its copy button, but is dimmed and cannot be revoked again.
  if (!share.revoked) {
    auto* revoke = panel::button(L("撤销"), TextStyle::caption, QStringLiteral("revokeButton"));
    QPalette p = revoke->palette();
    p.setColor(QPalette::ButtonText, SystemColor::red());
    revoke->setPalette(p);
    connect(revoke, &QPushButton::clicked, this, [this, share] { this->revoke(share); });
    first->addWidget(revoke);
  }
  col->addLayout(first);
  // Lines 2 and 3: the chips and the tags, wrapped to further lines where a row is full.
  auto* chips = new FlowLayout;
  for (const auto& chip : ShareTexts::shareChips(share, now())) chips->addWidget(new ChipLabel(chip.text, chip.tint));
  col->addLayout(chips);
  if (!share.tags.empty()) {
    auto* tags = new FlowLayout;
    const QColor secondary = kitTextColor(palette(), TextTone::secondary);
    for (const auto& tag : share.tags) {
      auto* chip = new ChipLabel(ShareTexts::localizedTagKey(fromStd(tag.key)) + QStringLiteral(": ") +
                                     ShareTexts::localizedTagValue(tag),
                                 secondary);
      chip->setObjectName(QStringLiteral("tagChip"));
      tags->addWidget(chip);
    }
    col->addLayout(tags);
  }
  content->setLayout(col);
  auto* card = dimmableCard(content, share.revoked, QStringLiteral("shareCard"));
  // Lets the card be matched to its share from outside, as its object name is the same for all
  // cards.
  card->setProperty("shareCode", fromStd(share.code));
  return card;
}

// Fetches the list and the host name in one worker step and shows both together. While signed out
// it does nothing: no loading flag, no signal.
void ShareManagerSheet::reload() {
  auto client = api();
  if (!client) return;
  loading_ = true;
  // Loading shows only in an empty list; shown cards stay as they are until the answer.
  if (mode_ == Mode::list && shares_.empty()) rebuildContent();
  // A local copy, because the lookup may block and runs on the worker, which must not read the
  // sheet's members.
  auto hostName = services_.hostName ? services_.hostName : std::function<QString()>(machineDisplayName);
  using Result = std::pair<CloudResult<std::vector<CloudAPI::VurnShareInfo>>, QString>;
  runForView<Result, ShareManagerSheet>(
      this, [client = *client, hostName] { return Result{client.listVurnShares(), hostName()}; },
      [](ShareManagerSheet& s, Result r) {
        // Stored before either branch redraws, so the rebuilt cards have the name in their links.
        // It is kept even when the list itself failed.
        s.hostName_ = r.second;
        if (r.first) {
          s.showShares(std::move(*r.first));
        } else {
          // The old list is left in place and the error is shown above it. In another mode nothing
          // is redrawn, so the form and the created view are not disturbed.
          s.errorText_ = fromStd(r.first.error().description());
          s.loading_ = false;
          if (s.mode_ == Mode::list) s.rebuildContent();
        }
        emit s.requestFinished();
      });
}

void ShareManagerSheet::showShares(std::vector<CloudAPI::VurnShareInfo> shares) {
  shares_ = std::move(shares);
  errorText_.reset();
  loading_ = false;
  // In the other modes the new list simply waits in shares_ until the list is opened.
  if (mode_ == Mode::list) rebuildContent();
}

// Sends the code alone and changes nothing on screen until the answer is in. On success the card
// is not edited here; the list is loaded again and shows the share as the cloud now reports it.
void ShareManagerSheet::revoke(const CloudAPI::VurnShareInfo& share) {
  auto client = api();
  if (!client) return;
  runForView<CloudResult<void>, ShareManagerSheet>(
      this, [client = *client, code = share.code] { return client.revokeVurnShare(code); },
      [](ShareManagerSheet& s, CloudResult<void> r) {
        if (!r) {
          s.errorText_ = fromStd(r.error().description());
          if (s.mode_ == Mode::list) s.rebuildContent();
          // A failure ends the operation here. After a success the signal comes from the reload's
          // answer, so a waiting caller sees the new list.
          emit s.requestFinished();
          return;
        }
        s.errorText_.reset();
        // The running host drops the link's guests now, not at its next poll.
        s.state_.applyShareRevocations();
        s.reload();
      });
}

// ---- creation form ----

QWidget* ShareManagerSheet::buildForm() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("createForm"));
  auto* outer = new QVBoxLayout(w);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  QVBoxLayout* col = nullptr;
  auto* scroll = scrollColumn(16, 14, &col);

  col->addWidget(headline(L("限制")));
  {
    auto* row = new QHBoxLayout;
    row->addWidget(kitLabel(L("有效期"), TextStyle::body));
    auto* expiry = new QComboBox;
    expiry->setObjectName(QStringLiteral("expiryPicker"));
    expiry->setAccessibleName(L("有效期"));
    for (const auto& c : ShareTexts::expiryChoices()) expiry->addItem(L(c.label));
    // form_ stores the position in expiryChoices(), not a duration, so the items must be added in
    // exactly that order.
    expiry->setCurrentIndex(form_.expiryChoice);
    connect(expiry, &QComboBox::currentIndexChanged, this, [this](int i) { form_.expiryChoice = i; });
    row->addWidget(expiry, 1);
    col->addLayout(row);
  }
  {
    // The change goes through refreshForm() because the visible number is a label of its own.
    auto s = stepper(L("同时在线人数"), QStringLiteral("maxConcurrent"), 1, 32, form_.maxConcurrent, [this](int v) {
      form_.maxConcurrent = v;
      refreshForm();
    });
    concurrentValue_ = s.value;
    concurrentStepper_ = s.spin;
    col->addWidget(s.widget);
  }
  col->addWidget(panel::divider());
  col->addWidget(headline(L("按小时出租")));
  col->addWidget(switchRow(L("开启时段预约（独占，按小时）"), QStringLiteral("rentalSwitch"), form_.rentalEnabled,
                           [this](bool on) {
                             form_.rentalEnabled = on;
                             refreshForm();
                           }));
  // Groups the rental fields so that the switch can show or hide them with one call.
  rentalBox_ = new QWidget;
  {
    auto* rental = new QVBoxLayout(rentalBox_);
    rental->setContentsMargins(0, 0, 0, 0);
    rental->setSpacing(14);
    auto* priceRow = new QHBoxLayout;
    priceRow->addWidget(kitLabel(L("每小时价格（平台币）"), TextStyle::body));
    priceRow->addStretch(1);
    auto* price = panel::field(QStringLiteral("10"), false, QStringLiteral("priceField"));
    price->setFixedWidth(80);
    price->setAlignment(Qt::AlignRight);
    price->setText(form_.rentalPriceText);
    // Kept as typed, even if it is no number; the text is first used when create() passes the form
    // to shareRequest().
    connect(price, &QLineEdit::textChanged, this, [this](const QString& t) { form_.rentalPriceText = t; });
    priceRow->addWidget(price);
    rental->addLayout(priceRow);
    auto s = stepper(L("单次预约时长上限"), QStringLiteral("maxHours"), 1, 24, form_.rentalMaxHours, [this](int v) {
      form_.rentalMaxHours = v;
      refreshForm();
    });
    maxHoursValue_ = s.value;
    rental->addWidget(s.widget);
    rental->addWidget(new WrappingLabel(
        L("内测期间预约免费；支付通道开放后按此价格结算。对方需先预约时段，时段内独占连接，到点自动断开。"),
        TextStyle::caption, TextTone::secondary));
  }
  col->addWidget(rentalBox_);
  col->addWidget(switchRow(L("仅观看（不可控制）"), QStringLiteral("viewOnlySwitch"), form_.viewOnly,
                           [this](bool on) { form_.viewOnly = on; }));
  {
    auto* accounts = panel::field(QStringLiteral("alice, bob@example.com"), false, QStringLiteral("accountsField"));
    accounts->setText(form_.allowedAccountsText);
    connect(accounts, &QLineEdit::textChanged, this, [this](const QString& t) { form_.allowedAccountsText = t; });
    col->addWidget(captionAndField(L("限定账号（逗号分隔用户名或邮箱，留空 = 任何登录账号）"), accounts, 4));
  }
  col->addWidget(panel::divider());
  col->addWidget(headline(L("主机能力标签")));
  col->addWidget(new WrappingLabel(L("标注这台电脑的能力，接受方可按标签筛选（如 家庭IP / 1G 带宽）。"),
                                   TextStyle::caption, TextTone::secondary));
  {
    // The same source that create() reads again for the request, so the buttons show the values
    // that would be sent.
    const ShareTexts::HostFactValues facts =
        services_.hostFacts ? services_.hostFacts()
                            : ShareTexts::HostFactValues{HostFacts::chip(), HostFacts::cpuCores(), HostFacts::memGB(),
                                                         QString::fromUtf8(QTimeZone::systemTimeZoneId())};
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    // One builder for all the facts: the pointer to member says which flag of the form a button
    // shows and changes. The handler copies that pointer and the paint function, as the locals
    // here are gone by the time of a click.
    auto factChip = [&](const QString& label, const QString& value, bool ShareTexts::ShareForm::*flag,
                        const QString& objectName) {
      auto* b = new QPushButton;
      b->setObjectName(objectName);
      b->setFlat(true);
      b->setCheckable(true);
      b->setFont(kitFont(TextStyle::caption));
      b->setText(label + QStringLiteral(": ") + value);
      b->setAccessibleName(b->text());
      b->setChecked(form_.*flag);
      auto paint = [b](bool on) {
        b->setIcon(SymbolIcon::icon(on ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"),
                                    on ? SystemColor::blue() : SystemColor::gray()));
        QPalette p = b->palette();
        p.setColor(QPalette::ButtonText, on ? SystemColor::blue() : SystemColor::gray());
        b->setPalette(p);
      };
      // Painted by hand once, since the toggled signal is not connected yet when the stored state
      // is set.
      paint(form_.*flag);
      connect(b, &QPushButton::toggled, this, [this, flag, paint](bool on) {
        form_.*flag = on;
        paint(on);
      });
      chips->addWidget(b);
    };
    // The chip can be unknown, and then has no button; the other facts have a value in any case.
    if (facts.chip) factChip(L("芯片"), *facts.chip, &ShareTexts::ShareForm::includeChip, QStringLiteral("chipFact"));
    factChip(L("CPU 核数"), QString::number(facts.cpuCores), &ShareTexts::ShareForm::includeCores,
             QStringLiteral("coresFact"));
    factChip(L("内存"), QString::number(facts.memGB) + QStringLiteral(" GB"), &ShareTexts::ShareForm::includeMem,
             QStringLiteral("memFact"));
    factChip(L("时区"), facts.timeZoneID, &ShareTexts::ShareForm::includeTimezone, QStringLiteral("timezoneFact"));
    chips->addStretch(1);
    col->addLayout(chips);
  }
  {
    auto* row = new QHBoxLayout;
    row->addWidget(kitLabel(L("网络类型"), TextStyle::body));
    auto* picker = new QComboBox;
    picker->setObjectName(QStringLiteral("networkTypePicker"));
    picker->setAccessibleName(L("网络类型"));
    // The item text is translated, while the item data keeps the raw value that goes into form_.
    // The empty value stands for "not stated".
    for (const QString& v : ShareTexts::networkTypes())
      picker->addItem(v.isEmpty() ? L("不标注") : ShareTexts::localizedNetworkType(v), v);
    // A value that is not in the list gives -1, which would leave the box blank; it is raised to
    // 0, the first entry.
    picker->setCurrentIndex(std::max(0, static_cast<int>(ShareTexts::networkTypes().indexOf(form_.networkType))));
    connect(picker, &QComboBox::currentIndexChanged, this,
            [this, picker](int) { form_.networkType = picker->currentData().toString(); });
    row->addWidget(picker, 1);
    col->addLayout(row);
  }
  {
    auto* row = new QHBoxLayout;
    row->addWidget(kitLabel(L("上行带宽"), TextStyle::body));
    auto* picker = new QComboBox;
    picker->setObjectName(QStringLiteral("bandwidthPicker"));
    picker->setAccessibleName(L("上行带宽"));
    int current = 0;
    for (int v : ShareTexts::bandwidths()) {
      // The count before adding is the index the item is about to get: if the third value matches,
      // two items are present and current becomes 2. Without a match the first entry stays
      // selected.
      if (v == form_.bandwidth) current = picker->count();
      picker->addItem(v == 0 ? L("不标注") : ShareTexts::bandwidthLabel(v), v);
    }
    picker->setCurrentIndex(current);
    connect(picker, &QComboBox::currentIndexChanged, this,
            [this, picker](int) { form_.bandwidth = picker->currentData().toInt(); });
    row->addWidget(picker, 1);
    col->addLayout(row);
  }
  {
    auto* region = panel::field(QString(), false, QStringLiteral("regionField"));
    region->setText(form_.region);
    connect(region, &QLineEdit::textChanged, this, [this](const QString& t) { form_.region = t; });
    col->addWidget(captionAndField(L("地区（可选，如 cn-hz / jp-osaka）"), region, 4));
  }
  {
    auto* tags = new QVBoxLayout;
    tags->setSpacing(6);
    tags->addWidget(new WrappingLabel(L("自定义标签（key 自动加 x- 前缀）"), TextStyle::caption, TextTone::secondary));
    customRows_ = new QVBoxLayout;
    customRows_->setSpacing(6);
    tags->addLayout(customRows_);
    addTag_ = panel::plainButton(L("添加自定义标签"), TextStyle::caption, QStringLiteral("addTagButton"));
    addTag_->setIcon(SymbolIcon::icon(QStringLiteral("plus.circle"), Glass::accent()));
    connect(addTag_, &QPushButton::clicked, this, [this] {
      // The button is hidden at the limit; this check holds the limit even if a click gets here
      // regardless.
      if (static_cast<int>(form_.customTags.size()) >= kMaxCustomTags) return;
      // The fresh id is how the row's handlers find their tag later; key and value start empty.
      form_.customTags.push_back({QUuid::createUuid(), {}, {}});
      rebuildCustomTags();
    });
    tags->addWidget(addTag_, 0, Qt::AlignLeft);
    col->addLayout(tags);
  }
  col->addStretch(1);
  outer->addWidget(scroll, 1);
  outer->addWidget(panel::divider());

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 12, 12, 12);
  auto* back = panel::button(L("返回"), TextStyle::body, QStringLiteral("backButton"));
  connect(back, &QPushButton::clicked, this, [this] { setMode(Mode::list); });
  bar->addWidget(back);
  bar->addStretch(1);
  formError_ = redCaption(QString(), QStringLiteral("errorText"));
  formError_->setMaximumWidth(260);
  bar->addWidget(formError_);
  createSpinner_ = new Spinner(16);
  createSpinner_->setObjectName(QStringLiteral("creatingIndicator"));
  bar->addWidget(createSpinner_);
  createButton_ = prominent(L("创建分享链接"), QStringLiteral("createButton"));
  // Return in one of the text fields presses this button. A second press during a request is
  // stopped by create() itself.
  createButton_->setDefault(true);
  createButton_->setAutoDefault(true);
  connect(createButton_, &QPushButton::clicked, this, &ShareManagerSheet::create);
  bar->addWidget(createButton_);
  outer->addLayout(bar);
  // Tags entered earlier are still in form_ and get their rows back here, once the layout and the
  // add button exist.
  rebuildCustomTags();
  return w;
}

// Throws away all rows and builds them again from form_.customTags. Typing in a row does not come
// through here, so the focus stays in the field; adding and removing do.
void ShareManagerSheet::rebuildCustomTags() {
  if (!customRows_) return;
  while (QLayoutItem* item = customRows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      // Deletion is put off because the click on a row's own remove button leads here, and that
      // button is still sending its signal.
      w->deleteLater();
    }
    // takeAt() hands the layout item over to the caller. It is separate from the widget, so it can
    // go at once.
    delete item;
  }
  int index = 0;
  for (const auto& tag : form_.customTags) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("customTag%1").arg(index++));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    const QUuid id = tag.id;
    // Looks the tag up by id at each edit. Adding or erasing can move the tags in memory, so a
    // pointer or index taken now could later mean another tag or none. A tag that is gone gives
    // null, and the edit is dropped.
    auto find = [this, id]() -> ShareTexts::CustomTag* {
      for (auto& t : form_.customTags)
        if (t.id == id) return &t;
      return nullptr;
    };
    auto* key = panel::field(QStringLiteral("gpu"), false, QStringLiteral("tagKey"));
    key->setFixedWidth(130);
    key->setText(tag.key);
    connect(key, &QLineEdit::textChanged, this, [find](const QString& t) {
      if (auto* tag = find()) tag->key = t;
    });
    auto* value = panel::field(QStringLiteral("4090"), false, QStringLiteral("tagValue"));
    value->setText(tag.value);
    connect(value, &QLineEdit::textChanged, this, [find](const QString& t) {
      if (auto* tag = find()) tag->value = t;
    });
    auto* remove = panel::plainButton(QString(), TextStyle::body, QStringLiteral("removeTag"));
    remove->setIcon(SymbolIcon::icon(QStringLiteral("minus.circle"), SystemColor::red()));
    remove->setAccessibleName(QStringLiteral("-"));
    connect(remove, &QPushButton::clicked, this, [this, id] {
      std::erase_if(form_.customTags, [id](const ShareTexts::CustomTag& t) { return t.id == id; });
      rebuildCustomTags();
    });
    h->addWidget(key);
    h->addWidget(value, 1);
    h->addWidget(remove);
    customRows_->addWidget(row);
  }
  // With a limit of 8, the eighth tag hides the button (8 < 8 is false) and removing one brings it
  // back (7 < 8).
  if (addTag_) addTag_->setVisible(static_cast<int>(form_.customTags.size()) < kMaxCustomTags);
}

// Brings the changing parts of the form in line with form_, errorText_ and creating_. It can be
// called in any mode: rentalBox_ is null whenever no form is shown, and stands for all the other
// form pointers.
void ShareManagerSheet::refreshForm() {
  if (!rentalBox_) return;
  rentalBox_->setVisible(form_.rentalEnabled);
  // A rental is exclusive, so 1 is shown and the stepper is locked, but form_.maxConcurrent is not
  // touched: with 5 chosen, switching rental on shows 1 and switching it off shows 5 again.
  concurrentValue_->setText(form_.rentalEnabled ? QStringLiteral("1") : QString::number(form_.maxConcurrent));
  concurrentStepper_->setEnabled(!form_.rentalEnabled);
  maxHoursValue_->setText(Lf("%d 小时", form_.rentalMaxHours));
  formError_->setText(errorText_.value_or(QString()));
  formError_->setAccessibleName(formError_->text());
  formError_->setVisible(errorText_.has_value());
  // The spinner and the button trade places, so one of them is visible at a time.
  createSpinner_->setVisible(creating_);
  createButton_->setVisible(!creating_);
  createButton_->setEnabled(!creating_);
  if (addTag_) addTag_->setVisible(static_cast<int>(form_.customTags.size()) < kMaxCustomTags);
}

// Checks the form on the GUI thread, then sends the request from a worker. creating_ is true from
// the start until an error in the form or the answer, and refuses a second creation meanwhile.
void ShareManagerSheet::create() {
  auto client = api();
  const auto room = state_.shareRoom();
  if (!client || !room || creating_) return;
  creating_ = true;
  const ShareTexts::HostFactValues facts =
      services_.hostFacts ? services_.hostFacts()
                          : ShareTexts::HostFactValues{HostFacts::chip(), HostFacts::cpuCores(), HostFacts::memGB(),
                                                       QString::fromUtf8(QTimeZone::systemTimeZoneId())};
  auto request = ShareTexts::shareRequest(form_, *room, facts);
  if (!request) {
    // A form that cannot be turned into a request never reaches the cloud. The flag must be
    // cleared before the redraw, or the spinner would stay in place of the button.
    errorText_ = request.error();
    creating_ = false;
    refreshForm();
    return;
  }
  refreshForm();
  auto hostName = services_.hostName ? services_.hostName : std::function<QString()>(machineDisplayName);
  using Result = std::pair<CloudResult<CloudAPI::VurnShareInfo>, QString>;
  runForView<Result, ShareManagerSheet>(
      this,
      [client = *client, r = std::move(*request), hostName] {
        auto created = client.createVurnShare(r.room, r.maxConcurrent, r.viewOnly, r.expiresInSecs,
                                              r.allowedAccounts, r.booking, r.tags);
        // The name is looked up only for a link that was created, as the lookup may block. Reading
        // created here is fine: std::move is just a cast, and the pair takes the value after both
        // arguments are evaluated.
        return Result{std::move(created), created ? hostName() : QString()};
      },
      [](ShareManagerSheet& s, Result r) {
        s.creating_ = false;
        if (r.first) {
          s.hostName_ = r.second;
          s.errorText_.reset();
          // Has to be set before the mode changes, since rebuildContent() falls back to the list
          // when there is no created share.
          s.created_ = std::move(*r.first);
          s.setMode(Mode::created);
        } else {
          s.errorText_ = fromStd(r.first.error().description());
          // The typed values are still there for another try. If the user has left the form
          // meanwhile, this call does nothing and the error stays in errorText_.
          s.refreshForm();
        }
        emit s.requestFinished();
      });
}

// ---- created view ----

QWidget* ShareManagerSheet::buildCreated(const CloudAPI::VurnShareInfo& share) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("createdView"));
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(14);
  col->addStretch(1);
  col->addWidget(headline(L("分享链接已创建")), 0, Qt::AlignHCenter);
  const QString link = webLink(share);
  const QImage image = qrImage(link);
  // Without an image the code is left out, and the link text and the copy button below still do
  // the job.
  if (!image.isNull()) {
    auto* qr = new QrView(kQrSide, 0, 10);
    qr->setObjectName(QStringLiteral("createdQR"));
    qr->setImage(image);
    qr->setAccessibleName(link);
    col->addWidget(qr, 0, Qt::AlignHCenter);
  }
  auto* text = new QLabel(link);
  text->setObjectName(QStringLiteral("createdLink"));
  // The link contains the host name, which is free text; as plain text it cannot be taken for
  // markup.
  text->setTextFormat(Qt::PlainText);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setFont(panel::monoFont(TextStyle::callout));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignHCenter);
  text->setContentsMargins(20, 0, 20, 0);
  // Room for two lines and a little slack: a line spacing of 16 gives 34 pixels. A longer link is
  // cut off on screen, while the copy button still gives all of it.
  text->setMaximumHeight(QFontMetrics(text->font()).lineSpacing() * 2 + 2);
  text->setAccessibleName(link);
  col->addWidget(text);
  auto* copy = prominent(L("复制链接"), QStringLiteral("copyLinkButton"));
  copy->setIcon(SymbolIcon::icon(QStringLiteral("doc.on.doc"), Qt::white));
  copy->setMaximumWidth(220);
  connect(copy, &QPushButton::clicked, this, [this, share] { copyLink(share); });
  col->addWidget(copy, 0, Qt::AlignHCenter);
  auto* expiry = new WrappingLabel(expiryLine(share), TextStyle::caption, TextTone::secondary);
  expiry->setObjectName(QStringLiteral("expiryLine"));
  expiry->setAlignment(Qt::AlignHCenter);
  col->addWidget(expiry);
  auto* hint = new WrappingLabel(L("对方在 Brolvane 中登录自己的账号后，粘贴或扫码即可连接。"), TextStyle::caption,
                                 TextTone::secondary);
  hint->setAlignment(Qt::AlignHCenter);
  col->addWidget(hint);
  auto* done = panel::button(L("完成"), TextStyle::body, QStringLiteral("doneButton"));
  connect(done, &QPushButton::clicked, this, [this] {
    // The mode comes first, so that the reload finds the list on screen and can show its progress
    // there. The reload is needed because a new share is not added to shares_ when it is created.
    setMode(Mode::list);
    reload();
  });
  col->addWidget(done, 0, Qt::AlignHCenter);
  col->addStretch(1);
  return w;
}
