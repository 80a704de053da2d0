/*
 * Shows the user's bookings and a form that looks up a share link's free slots and books one. What
 * is shown lives in members, and rebuild() makes a whole new screen from them, while
 * refreshControls() adjusts the existing widgets, which keeps a field or picker alive while it is
 * in use. Requests run on a worker through runForView, and their results change the members on the
 * GUI thread. Loading flags are set before a request and cleared in its handler, each followed by
 * a rebuild. The `Then` callbacks chain requests, as book() does to refresh the list and then the
 * slots.
 */
#include "share/VurnBookingSheet.hpp"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "host/AgentState.hpp"
#include "panel/PageSupport.hpp"
#include "share/BookingTexts.hpp"
#include "share/ShareWidgets.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

QLabel* headlineLabel(const QString& text) { return kitLabel(text, TextStyle::headline); }

QLabel* colored(const QString& text, TextStyle style, const QColor& color, const QString& objectName) {
  auto* l = panel::tintedLabel(text, style, color, false);
  l->setObjectName(objectName);
  return l;
}

}  // namespace

VurnBookingSheet::VurnBookingSheet(AgentState& state, OnConnect onConnect, Services services, QWidget* parent)
    : QDialog(parent), state_(state), onConnect_(std::move(onConnect)), services_(std::move(services)) {
  setObjectName(QStringLiteral("VurnBookingSheet"));
  setMinimumSize(kMinimumSize);
  resize(kIdealSize);
  // rebuild() adds its screen to this layout, so the frame has to exist before the first call.
  contentLayout_ = sheetFrame(this, QStringLiteral("calendar.badge.clock"), SystemColor::pink(), L("共享预约"),
                              L("预约出租时段，时段内独占连接"));
  connect(&state_, &AgentState::changed, this, [this] {
    // The state can change for other reasons too; comparing with the login state on screen avoids
    // replacing the widgets, and the field being typed in, when nothing visible depends on it.
    if (state_.cloudLoggedIn() != signedInShown_) rebuild();
  });
  rebuild();
}

VurnBookingSheet::VurnBookingSheet(AgentState& state, OnConnect onConnect, QWidget* parent)
    : VurnBookingSheet(state, std::move(onConnect), Services(), parent) {}

VurnBookingSheet::~VurnBookingSheet() = default;

void VurnBookingSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The list is fetched on the first show only; hiding the dialog and showing it again does not
  // start another request.
  if (!shownOnce_) {
    shownOnce_ = true;
    reloadBookings();
  }
}

CloudAPI::Time VurnBookingSheet::now() const {
  // A supplied clock replaces the system one, so candidate starts, booking states and button
  // choices all follow the same time source.
  return services_.clock ? services_.clock->now() : std::chrono::system_clock::now();
}

// Without a supplied zone the system zone is asked for at each call, so a label built later
// follows a changed setting.
QTimeZone VurnBookingSheet::zone() const { return services_.timeZone.value_or(QTimeZone::systemTimeZone()); }

std::optional<CloudAPI> VurnBookingSheet::api() const { return cloudClient(state_); }

std::vector<CloudAPI::Time> VurnBookingSheet::candidateStarts() const { return BookingTexts::candidateStarts(now()); }

// The start the form works with: the picked one, else the first candidate, else the present time.
// The picker's selection and the conflict check both use it, so they agree before the user has
// picked anything.
CloudAPI::Time VurnBookingSheet::effectiveStart() const {
  if (slotStart_) return *slotStart_;
  const auto starts = candidateStarts();
  return starts.empty() ? now() : starts.front();
}

bool VurnBookingSheet::conflictsBusy(CloudAPI::Time start, int64_t hours) const {
  return BookingTexts::conflictsBusy(availability_, start, hours);
}

QString VurnBookingSheet::slotLabel(CloudAPI::Time start, CloudAPI::Time end) const {
  return BookingTexts::slotLabel(start, end, services_.locale, zone());
}

QString VurnBookingSheet::startLabel(CloudAPI::Time start, const std::optional<QTimeZone>& hostTZ) const {
  return BookingTexts::startLabel(start, hostTZ, services_.locale, zone());
}

// Runs on each keystroke in the link field, so it must not rebuild: that would replace the field
// being typed in. Keeping the text in a member lets rebuild() restore it later.
void VurnBookingSheet::setLinkText(const QString& text) {
  linkText_ = text;
  refreshControls();
}

void VurnBookingSheet::setSlotStart(CloudAPI::Time start) {
  slotStart_ = start;
  refreshControls();
}

// Keeps the hours within the limits of the loaded availability: with 2 to 8, a value of 10 becomes
// 8. With none loaded the lower limit is 1 and there is no upper one.
void VurnBookingSheet::setHours(int64_t hours) {
  const int64_t minH = availability_ ? availability_->minHours : 1;
  const int64_t maxH = availability_ ? std::max(availability_->minHours, availability_->maxHours) : hours;
  // std::clamp needs its lower bound not to exceed the upper. The inner maximum ensures this when
  // no availability is loaded and `hours` is below 1: for 0 the bounds become 1 and 1.
  hours_ = std::clamp(hours, minH, std::max(minH, maxH));
  refreshControls();
}

// ---- layout ----

void VurnBookingSheet::rebuild() {
  if (screen_) {
    // Out of the tree now; deleted once the event (a click on one of its buttons,
    // perhaps) that led here has returned.
    screen_->hide();
    // Without a parent the old screen no longer belongs to the dialog, so deleteLater is what
    // frees it.
    screen_->setParent(nullptr);
    screen_->deleteLater();
  }
  // These point into the old screen. They are cleared before the new one is built because the
  // signed-out screen, or one without slots, does not set them again, and refreshControls() takes
  // null to mean absent.
  viewSlots_ = nullptr;
  bookButton_ = nullptr;
  conflictLabel_ = nullptr;
  hoursLabel_ = nullptr;
  // Recorded from the same reading that selects the screen, so the `changed` handler compares
  // against what is really shown.
  signedInShown_ = state_.cloudLoggedIn();
  screen_ = signedInShown_ ? buildSections() : buildSignedOut();
  contentLayout_->addWidget(screen_);
  screen_->show();  // at once, not at the next turn of the event loop
  // The builders leave the enabled states, the conflict text and the hours text unset; this call
  // fills them in and has to come after the build.
  refreshControls();
}

QWidget* VurnBookingSheet::buildSignedOut() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("signInNotice"));
  auto* col = new QVBoxLayout(w);
  // Equal stretches above and below centre the text vertically.
  col->addStretch(1);
  auto* text = new WrappingLabel(L("请先登录账号，预约需要云端记录时段。"), TextStyle::body, TextTone::secondary);
  text->setAlignment(Qt::AlignHCenter);
  col->addWidget(text);
  col->addStretch(1);
  return w;
}

// Lays out the bookings above the form, reading the members as they stand. Loading indicators, the
// slot view and the error line exist only if their member calls for them, so a change to one of
// those members needs a rebuild() to be seen.
QWidget* VurnBookingSheet::buildSections() {
  QVBoxLayout* col = nullptr;
  auto* scroll = scrollColumn(16, 14, &col);
  scroll->setObjectName(QStringLiteral("bookingSections"));

  // My bookings.
  auto* mine = new QVBoxLayout;
  mine->setSpacing(8);
  {
    auto* head = new QHBoxLayout;
    head->addWidget(headlineLabel(L("我的预约")));
    head->addStretch(1);
    if (loadingBookings_) {
      auto* spin = new Spinner(14);
      spin->setObjectName(QStringLiteral("bookingsIndicator"));
      head->addWidget(spin);
    }
    auto* refresh = panel::plainButton(QString(), TextStyle::body, QStringLiteral("refreshButton"));
    refresh->setIcon(SymbolIcon::icon(QStringLiteral("arrow.clockwise"), Glass::accent()));
    refresh->setAccessibleName(QStringLiteral("↻"));
    connect(refresh, &QPushButton::clicked, this, &VurnBookingSheet::reloadBookings);
    head->addWidget(refresh);
    mine->addLayout(head);
  }
  // While a load runs the list may be empty just because nothing has arrived yet, so the notice
  // waits.
  if (bookings_.empty() && !loadingBookings_) {
    auto* empty = new WrappingLabel(L("暂无预约。粘贴对方的分享链接即可查看可预约时段。"), TextStyle::callout,
                                    TextTone::secondary);
    empty->setObjectName(QStringLiteral("noBookings"));
    mine->addWidget(empty);
  }
  for (const auto& b : bookings_) mine->addWidget(buildBookingRow(b));
  col->addLayout(mine);
  col->addWidget(panel::divider());

  // New booking.
  auto* fresh = new QVBoxLayout;
  fresh->setSpacing(10);
  fresh->addWidget(headlineLabel(L("新预约")));
  {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* link = panel::field(QString::fromLatin1(CloudAPI::kSharePageOrigin) + QStringLiteral("/s/#s=…"), false,
                              QStringLiteral("linkField"));
    // The text is restored before the signal is connected, so this does not call setLinkText() in
    // the middle of a build.
    link->setText(linkText_);
    connect(link, &QLineEdit::textChanged, this, [this](const QString& t) { setLinkText(t); });
    row->addWidget(link, 1);
    viewSlots_ = panel::button(L("查看时段"), TextStyle::body, QStringLiteral("viewSlotsButton"));
    connect(viewSlots_, &QPushButton::clicked, this, &VurnBookingSheet::loadAvailability);
    row->addWidget(viewSlots_);
    fresh->addLayout(row);
  }
  if (loadingAvailability_) {
    auto* spin = new Spinner(14);
    spin->setObjectName(QStringLiteral("availabilityIndicator"));
    fresh->addWidget(spin);
  }
  if (availability_) fresh->addWidget(buildAvailability(*availability_));
  if (errorText_) {
    auto* error = panel::tintedLabel(*errorText_, TextStyle::caption, SystemColor::red(), true);
    error->setObjectName(QStringLiteral("errorText"));
    fresh->addWidget(error);
  }
  col->addLayout(fresh);
  col->addStretch(1);
  return scroll;
}

QWidget* VurnBookingSheet::buildBookingRow(const CloudAPI::VurnBooking& b) {
  // One reading of the clock serves the status, the button and the dimming; with separate readings
  // a booking at the edge of its slot could show parts that disagree.
  const auto t = now();
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(8, 8, 8, 8);
  row->setSpacing(8);
  auto* left = new QVBoxLayout;
  left->setSpacing(2);
  auto* slot = kitLabel(slotLabel(b.startAt, b.endAt), TextStyle::callout);
  slot->setObjectName(QStringLiteral("slotLabel"));
  slot->setFont(panel::monoFont(TextStyle::callout));
  left->addWidget(slot);
  auto* items = new QHBoxLayout;
  items->setSpacing(6);
  const auto status = BookingTexts::status(b, t);
  items->addWidget(colored(BookingTexts::statusLabel(status), TextStyle::caption,
                           BookingTexts::statusColor(status, kitTextColor(palette(), TextTone::secondary)),
                           QStringLiteral("statusLabel")));
  if (b.viewOnly) items->addWidget(colored(L("仅观看"), TextStyle::caption, SystemColor::orange(), QStringLiteral("viewOnly")));
  if (b.priceCents >= 1)
    items->addWidget(colored(QString::number(b.priceCents / 100), TextStyle::caption,
                             kitTextColor(palette(), TextTone::secondary), QStringLiteral("price")));
  items->addStretch(1);
  left->addLayout(items);
  row->addLayout(left, 1);
  switch (BookingTexts::rowButton(b, t)) {
    case BookingTexts::RowButton::connect: {
      auto* connectButton = prominentButton(L("连接"), QStringLiteral("connectButton"), TextStyle::caption);
      // The booking is captured by value because a reload replaces `bookings_`, and a reference
      // into the old list would dangle.
      connect(connectButton, &QPushButton::clicked, this, [this, b] { connectTo(*b.tessikshare, b.code); });
      row->addWidget(connectButton);
      break;
    }
    case BookingTexts::RowButton::cancel: {
      auto* cancelButton = panel::button(L("取消"), TextStyle::caption, QStringLiteral("cancelButton"));
      // Captured by value for the same reason as in the connect button.
      connect(cancelButton, &QPushButton::clicked, this, [this, b] { cancel(b); });
      row->addWidget(cancelButton);
      break;
    }
    case BookingTexts::RowButton::none: break;
  }
  auto* card = dimmableCard(content, BookingTexts::dimmed(b, t), QStringLiteral("bookingRow"));
  // Ties the card to its booking, since the rows share one object name.
  card->setProperty("bookingID", static_cast<qlonglong>(b.id));
  return card;
}

QWidget* VurnBookingSheet::buildAvailability(const CloudAPI::VurnBookingAvailability& a) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("availabilityView"));
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  // A share without an hourly price needs no booking, so the view ends with the notice. The hours
  // label, conflict label and book button then stay null.
  if (!a.hourlyPriceCents) {
    auto* notice = new WrappingLabel(L("这个分享未开启按小时出租，无需预约，直接连接即可。"), TextStyle::callout,
                                     TextTone::secondary);
    notice->setObjectName(QStringLiteral("notRentable"));
    col->addWidget(notice);
    return w;
  }
  const auto hostTZ = a.hostTimeZone();
  {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* priceIcon = new QLabel;
    priceIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("creditcard"), 14, palette().color(QPalette::WindowText)));
    row->addWidget(priceIcon);
    auto* price = kitLabel(QString::number(*a.hourlyPriceCents / 100) + u'/' + L("时"), TextStyle::callout);
    price->setObjectName(QStringLiteral("hourlyPrice"));
    row->addWidget(price);
    if (hostTZ) {
      auto* globe = new QLabel;
      globe->setPixmap(SymbolIcon::pixmap(QStringLiteral("globe.asia.australia"), 12,
                                          kitTextColor(palette(), TextTone::secondary)));
      row->addWidget(globe);
      auto* zoneLabel = kitLabel(L("对方时区") + QStringLiteral(": ") + QString::fromUtf8(hostTZ->id()),
                                 TextStyle::caption, TextTone::secondary);
      zoneLabel->setObjectName(QStringLiteral("hostTimeZone"));
      row->addWidget(zoneLabel);
    }
    row->addStretch(1);
    col->addLayout(row);
  }
  {
    auto* row = new QHBoxLayout;
    row->addWidget(kitLabel(L("开始时间"), TextStyle::body));
    auto* picker = new QComboBox;
    picker->setObjectName(QStringLiteral("startPicker"));
    picker->setAccessibleName(L("开始时间"));
    // The candidates depend on the clock, so they are computed anew for each build.
    const auto starts = candidateStarts();
    const auto chosen = effectiveStart();
    // Stays -1, which leaves the picker without a selection, when the chosen start is not among
    // the candidates, for instance because time has moved past it.
    int current = -1;
    for (const auto& s : starts) {
      if (s == chosen) current = picker->count();
      picker->addItem(startLabel(s, hostTZ),
                      QVariant::fromValue<qlonglong>(std::chrono::duration_cast<std::chrono::seconds>(s.time_since_epoch()).count()));
    }
    picker->setCurrentIndex(current);
    // `activated` fires for a choice by the user, not for setCurrentIndex, so filling the picker
    // does not count as picking a start.
    connect(picker, &QComboBox::activated, this, [this, picker](int i) {
      setSlotStart(CloudAPI::Time(std::chrono::seconds(picker->itemData(i).toLongLong())));
    });
    row->addWidget(picker, 1);
    col->addLayout(row);
  }
  {
    auto* row = new QHBoxLayout;
    row->addWidget(kitLabel(L("时长"), TextStyle::body));
    row->addStretch(1);
    hoursLabel_ = new QLabel;
    hoursLabel_->setObjectName(QStringLiteral("hoursValue"));
    hoursLabel_->setFont(panel::monoFont(TextStyle::body));
    row->addWidget(hoursLabel_);
    auto* spin = new QSpinBox;
    spin->setObjectName(QStringLiteral("hoursStepper"));
    spin->setAccessibleName(L("时长"));
    // The limits are 64-bit while the spin box takes int, so they are clamped to 0..1048576 before
    // the cast. Taking the larger of the two limits as the upper one keeps the range from being
    // inverted.
    const int minH = static_cast<int>(std::clamp<int64_t>(a.minHours, 0, 1 << 20));
    const int maxH = static_cast<int>(std::clamp<int64_t>(std::max(a.minHours, a.maxHours), 0, 1 << 20));
    spin->setRange(minH, maxH);
    // Range and value are set before the signal is connected, so a build does not change `hours_`
    // through setHours().
    spin->setValue(static_cast<int>(std::clamp<int64_t>(hours_, minH, maxH)));
    // The box is kept this narrow because hoursLabel_ beside it shows the value.
    spin->setFixedWidth(18);
    connect(spin, &QSpinBox::valueChanged, this, [this](int v) { setHours(v); });
    row->addWidget(spin);
    col->addLayout(row);
  }
  // Created for any rentable share, conflict or not; refreshControls() shows or hides it as start
  // and hours change.
  conflictLabel_ = panel::tintedLabel(L("所选时段与已有预约冲突，请换一个时间。"), TextStyle::caption,
                                      SystemColor::orange(), true);
  conflictLabel_->setObjectName(QStringLiteral("conflictText"));
  col->addWidget(conflictLabel_);
  if (!a.busy.empty()) {
    col->addWidget(kitLabel(L("已被预约的时段："), TextStyle::caption, TextTone::secondary));
    for (const auto& b : a.busy) {
      QString line = QStringLiteral("· ") + slotLabel(b.startAt, b.endAt);
      if (b.mine) line += QStringLiteral(" (") + L("我的") + u')';
      auto* l = kitLabel(line, TextStyle::caption, TextTone::secondary);
      l->setObjectName(QStringLiteral("busyLine"));
      l->setFont(panel::monoFont(TextStyle::caption));
      col->addWidget(l);
    }
  }
  // The caption is chosen at build time, so a change of `booking_` needs rebuild();
  // refreshControls() updates only whether the button is enabled.
  bookButton_ = prominentButton(booking_ ? QStringLiteral("…") : L("预订此时段"), QStringLiteral("bookButton"),
                                TextStyle::body);
  connect(bookButton_, &QPushButton::clicked, this, &VurnBookingSheet::book);
  col->addWidget(bookButton_, 0, Qt::AlignLeft);
  col->addWidget(new WrappingLabel(L("内测期间预约免费；正式版将跳转网页完成支付。"), TextStyle::caption,
                                   TextTone::secondary));
  return w;
}

// Brings the live widgets in line with the members without replacing them, so it can run from
// their own signals. Each pointer is tested because the current screen may lack that widget.
void VurnBookingSheet::refreshControls() {
  if (viewSlots_)
    viewSlots_->setEnabled(!loadingAvailability_ && CloudAPI::shareCode(linkText_.toStdString()).has_value());
  const bool conflict = conflictsBusy(effectiveStart(), hours_);
  if (conflictLabel_) conflictLabel_->setVisible(conflict);
  if (bookButton_) bookButton_->setEnabled(!booking_ && !conflict);
  if (hoursLabel_) hoursLabel_->setText(Lf("%d 小时", hours_));
}

// ---- operations ----

void VurnBookingSheet::reloadBookings() { reloadBookingsThen({}); }

void VurnBookingSheet::loadAvailability() { loadAvailabilityThen({}); }

// Fetches the list, then runs `then` or, without one, emits requestFinished, so a chain signals
// only at its end. Without a client `then` runs at once, which lets a chain such as the one in
// book() go on to its last step.
void VurnBookingSheet::reloadBookingsThen(Then then) {
  auto client = api();
  if (!client) {
    if (then) then(*this);
    return;
  }
  loadingBookings_ = true;
  rebuild();
  // The worker gets its own copy of the client and touches no member of the sheet; the second
  // function runs on the GUI thread, where changing members and rebuilding is allowed.
  runForView<CloudResult<std::vector<CloudAPI::VurnBooking>>, VurnBookingSheet>(
      this, [client = *client] { return client.listVurnBookings(); },
      [then](VurnBookingSheet& s, CloudResult<std::vector<CloudAPI::VurnBooking>> r) {
        // A failed reload keeps the list and shows nothing.
        if (r) s.bookings_ = std::move(*r);
        s.loadingBookings_ = false;
        s.rebuild();
        if (then) then(s);
        else emit s.requestFinished();
      });
}

// Looks up the slots of the link as typed and, on success, starts the form afresh for that share.
// Without a client or a readable code it makes no request and runs `then` at once.
void VurnBookingSheet::loadAvailabilityThen(Then then) {
  auto client = api();
  const auto code = CloudAPI::shareCode(linkText_.toStdString());
  if (!client || !code) {
    if (then) then(*this);
    return;
  }
  loadingAvailability_ = true;
  rebuild();
  runForView<CloudResult<CloudAPI::VurnBookingAvailability>, VurnBookingSheet>(
      this, [client = *client, code = *code] { return client.vurnBookingAvailability(code); },
      [code = *code, then](VurnBookingSheet& s, CloudResult<CloudAPI::VurnBookingAvailability> r) {
        if (r) {
          s.availability_ = std::move(*r);
          s.availabilityCode_ = code;
          const auto starts = s.candidateStarts();
          // An earlier pick may not suit the new share, so the start returns to the first
          // candidate and the hours to the share's minimum.
          s.slotStart_ = starts.empty() ? std::nullopt : std::optional(starts.front());
          s.hours_ = s.availability_->minHours;
          s.errorText_.reset();
        } else {
          // The slots and their code are dropped together, so book() finds no code and does
          // nothing until a lookup succeeds.
          s.availability_.reset();
          s.availabilityCode_.reset();
          s.errorText_ = fromStd(r.error().description());
        }
        s.loadingAvailability_ = false;
        s.rebuild();
        if (then) then(s);
        else emit s.requestFinished();
      });
}

// Books the share whose slots are on screen, using the stored code and not the link field, which
// may have been edited since. Start and hours are copied into the request, so later changes in the
// form do not affect it.
void VurnBookingSheet::book() {
  auto client = api();
  if (!client || !availabilityCode_) return;
  std::optional<CloudAPI::Time> start = slotStart_;
  // Without a pick the first candidate is taken, as the picker shows it. With no candidate no
  // request is made, unlike in effectiveStart(), which falls back to the present time.
  if (!start) {
    const auto starts = candidateStarts();
    if (starts.empty()) return;
    start = starts.front();
  }
  // Set before the rebuild so that the new button shows "…" and is disabled, which prevents a
  // second booking while this one runs.
  booking_ = true;
  rebuild();
  runForView<CloudResult<CloudAPI::VurnBooking>, VurnBookingSheet>(
      this, [client = *client, code = *availabilityCode_, start = *start, hours = hours_] {
        return client.createVurnBooking(code, start, hours);
      },
      [](VurnBookingSheet& s, CloudResult<CloudAPI::VurnBooking> r) {
        if (!r) {
          s.errorText_ = fromStd(r.error().description());
          s.booking_ = false;
          s.rebuild();
          emit s.requestFinished();
          return;
        }
        // `booking_` stays true through both reloads below and is cleared in the innermost step,
        // so the button is not enabled between them.
        s.errorText_.reset();
        // The list, then the availability of the link as it reads now (which may be
        // another share's when the link was edited since).
        s.reloadBookingsThen([](VurnBookingSheet& s2) {
          s2.loadAvailabilityThen([](VurnBookingSheet& s3) {
            s3.booking_ = false;
            s3.rebuild();
            emit s3.requestFinished();
          });
        });
      });
}

void VurnBookingSheet::cancel(const CloudAPI::VurnBooking& b) {
  auto client = api();
  if (!client) return;
  // Only the id goes to the worker: `b` belongs to the clicked button's handler, which a rebuild
  // can destroy while the request runs.
  runForView<CloudResult<void>, VurnBookingSheet>(
      this, [client = *client, id = b.id] { return client.cancelVurnBooking(id); },
      [](VurnBookingSheet& s, CloudResult<void> r) {
        if (!r) {
          s.errorText_ = fromStd(r.error().description());
          s.rebuild();
          emit s.requestFinished();
          return;
        }
        s.errorText_.reset();
        // The booking is not removed locally; the list is fetched again, and that reload emits
        // requestFinished when its answer arrives.
        s.reloadBookings();
      });
}

// Passes the connection entry to the owner's callback, if there is one, and then closes the sheet
// with the accepted result. It makes no request itself.
void VurnBookingSheet::connectTo(const std::string& tessikshare, const std::optional<std::string>& code) {
  const auto entry = BookingTexts::connectEntry(tessikshare, code);
  if (onConnect_) onConnect_(entry);
  accept();
}
