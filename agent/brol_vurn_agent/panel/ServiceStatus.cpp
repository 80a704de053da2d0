/*
 * Turns the agent's state into the colours, texts and widgets that report the remote access
 * service. The PanelStatus functions hold the wording and the precedence between off, starting,
 * asking, connected and failed, and the widgets draw on them so that they agree. The widgets pull:
 * refresh() reads AgentState again and has to be called after a change. The hero card and the
 * connection row remember what they last showed and rebuild their rows when it differs, while the
 * card's one-second timer updates just the duration labels.
 */
#include "panel/ServiceStatus.hpp"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace PanelStatus {

// Colours the bare status, without looking at the switch or at waiting viewers; shownColor() puts
// those two cases in front of it.
QColor statusColor(const AgentState::Status& status) {
  return std::visit(
      [](const auto& s) -> QColor {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AgentStatus::Listening>) return SystemColor::blue();
        if constexpr (std::is_same_v<T, AgentStatus::Connected>) return SystemColor::green();
        if constexpr (std::is_same_v<T, AgentStatus::Failed>) return SystemColor::orange();
        if constexpr (std::is_same_v<T, AgentStatus::Stopped>) return SystemColor::gray();
        return SystemColor::orange();  // needs the screen permission
      },
      status);
}

QString statusText(const AgentState::Status& status) {
  return std::visit(
      [](const auto& s) -> QString {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AgentStatus::Listening>) return L("等待连接");
        if constexpr (std::is_same_v<T, AgentStatus::Connected>) return L("已连接");
        if constexpr (std::is_same_v<T, AgentStatus::Failed>) {
          switch (s.cause) {
            case AgentStatus::Failed::Cause::desktopUnshareable: return L("此桌面无法共享");
            case AgentStatus::Failed::Cause::desktopGone: return L("桌面合成器已退出");
            case AgentStatus::Failed::Cause::stoppedHere: return L("已在本机停止共享");
            // A plain error has no line of its own and leaves the switch for the general text
            // below. With no default label, a compiler can warn when a new cause is not handled
            // here.
            case AgentStatus::Failed::Cause::error: break;
          }
          return L("连接出错");
        }
        if constexpr (std::is_same_v<T, AgentStatus::Stopped>) return L("未开启");
        return L("需要屏幕录制权限");
      },
      status);
}

QString asksToConnectText() { return L("有设备请求连接这台电脑"); }

namespace {
// The hero card's line for a status that failed, or for serving that ended on its own.
QString endedLine(const AgentStatus::Failed& failed) {
  switch (failed.cause) {
    case AgentStatus::Failed::Cause::desktopUnshareable: return L("屏幕共享与远程控制在此桌面上不可用");
    case AgentStatus::Failed::Cause::desktopGone: return L("桌面合成器已退出，屏幕共享已停止");
    case AgentStatus::Failed::Cause::stoppedHere: return L("屏幕共享已在这台电脑上停止");
    case AgentStatus::Failed::Cause::error: break;
  }
  return L("服务未能启动");
}

// Viewers whose approval question is answered (every viewer while none is asked for).
size_t admittedViewers(const std::vector<AgentState::Viewer>& viewers) {
  return static_cast<size_t>(
      std::count_if(viewers.begin(), viewers.end(), [](const AgentState::Viewer& v) { return !v.awaitingApproval; }));
}

// Connected, but every viewer still waits for the owner's answer.
bool onlyAsking(const AgentState& state) {
  const auto viewers = state.connectedViewers();
  // The emptiness test matters: with no viewers the admitted count is 0 as well, and an idle host
  // would otherwise count as asking.
  return !viewers.empty() && admittedViewers(viewers) == 0;
}
}  // namespace

// Off means switched off with nothing to report. When serving ended on its own the service may be
// disabled too, but servingEnded() then holds the reason and this returns false, so the colour,
// text and detail area still tell what happened.
bool off(const AgentState& state) { return !state.serviceEnabled() && !state.servingEnded(); }

// The order is the precedence: off hides whatever status is left over, and waiting viewers turn
// the colour orange even where the status is Connected, which would give green.
QColor shownColor(const AgentState& state) {
  if (off(state)) return SystemColor::gray();
  if (onlyAsking(state)) return SystemColor::orange();
  return statusColor(state.activeStatus());
}

QString shownText(const AgentState& state) {
  if (off(state)) return L("未开启");
  const AgentState::Status status = state.activeStatus();
  // Past the off() test, Stopped means that the service is wanted but does not run yet.
  // statusText() would call the same status not enabled, so it has to be caught before the last
  // line.
  if (std::holds_alternative<AgentStatus::Stopped>(status)) return L("正在启动…");
  if (onlyAsking(state)) return asksToConnectText();
  return statusText(status);
}

// Gives the text for the orange failure label, or nothing when there is no failure to show. A
// Failed status hands over its own message, while the missing screen permission has none and
// borrows the status text. An off service reports nothing, even if its last status was a failure.
std::optional<QString> failure(const AgentState& state) {
  if (off(state)) return std::nullopt;
  const AgentState::Status status = state.activeStatus();
  if (const auto* f = std::get_if<AgentStatus::Failed>(&status)) return f->message;
  if (std::holds_alternative<AgentStatus::NeedsScreenPermission>(status)) return statusText(status);
  return std::nullopt;
}

std::optional<QString> listeningHostPort(const AgentState::Status& status) {
  if (const auto* l = std::get_if<AgentStatus::Listening>(&status)) {
    // An empty host or port 0 is not an address anyone can connect to, so the callers fall back to
    // a general text. Host "desk" with port 5000 gives "desk:5000".
    if (l->host.isEmpty() || l->port == 0) return std::nullopt;
    return l->host + QLatin1Char(':') + QString::number(l->port);
  }
  return std::nullopt;
}

// A connected host counts as listening too, so the callers do not show it as starting or failed
// once a viewer is there.
bool listening(const AgentState::Status& status) {
  return std::holds_alternative<AgentStatus::Listening>(status) ||
         std::holds_alternative<AgentStatus::Connected>(status);
}

QString heroSubtitle(const AgentState& state) {
  if (off(state)) return L("打开后手机即可发现并连接这台电脑");
  // servingEnded() may be dereferenced here: off() was false and the service is disabled, which
  // together mean that it holds a value.
  if (!state.serviceEnabled()) return endedLine(*state.servingEnded());  // why serving ended
  const auto viewers = state.connectedViewers();
  const auto n = admittedViewers(viewers);
  // Waiting viewers are left out of n. Two viewers who both wait give n = 0 and the asking text;
  // one admitted and one waiting give n = 1 and the plain connected text; two admitted give the
  // counted text. With no viewers the status decides below.
  if (n == 0 && !viewers.empty()) return asksToConnectText();
  if (n == 1) return L("已连接");
  if (n >= 2) return Lf("%d 台设备已连接", static_cast<int>(n));
  const AgentState::Status status = state.activeStatus();
  if (listening(status)) return L("正在监听，等待连接");
  if (const auto* f = std::get_if<AgentStatus::Failed>(&status)) return endedLine(*f);
  if (std::holds_alternative<AgentStatus::NeedsScreenPermission>(status)) return statusText(status);
  return L("正在启动…");
}

// Formats as m:ss below one hour and h:mm:ss from there on. 65 gives "1:05", 3599 gives "59:59",
// 3600 gives "1:00:00" and 3725 gives "1:02:05". Negative input, as when the clock was set back
// after the connection began, shows as "0:00".
QString formatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600;
  const int64_t m = (seconds % 3600) / 60;
  const int64_t s = seconds % 60;
  // Pads to two digits with a zero, so 5 becomes "05"; the leading unit is written without
  // padding.
  auto two = [](int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  if (seconds > 3599) return QString::number(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(s);
  return QString::number(seconds / 60) + QLatin1Char(':') + two(s);
}

// The line under a viewer's name. A viewer still waiting for approval gets the asking text and no
// running time; otherwise the time counts from the connection log's open record for the same key.
// Without such a record there is no value, and refreshDurations() hides the label.
std::optional<QString> liveDuration(AgentState& state, uint64_t key, Clock::TimePoint now) {
  for (const auto& viewer : state.connectedViewers())
    if (viewer.key == key && viewer.awaitingApproval) return asksToConnectText();
  for (const auto& record : state.connectionLog().records()) {
    // A record with an end time belongs to a session that is over and must not keep counting.
    if (record.sessionKey != key || record.endedAt) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - record.connectedAt).count();
    return L("已连接") + QLatin1Char(' ') + formatDuration(secs);
  }
  return std::nullopt;
}

}  // namespace PanelStatus

namespace {

QLabel* symbolLabel(const QString& symbol, const QColor& color, int side, QWidget* parent) {
  auto* l = new QLabel(parent);
  // The symbol is drawn for the parent's pixel ratio, to stay sharp on a scaled display; without a
  // parent the ratio is taken as 1.
  l->setPixmap(SymbolIcon::pixmap(symbol, side, color, parent ? parent->devicePixelRatioF() : 1.0));
  l->setFixedSize(side, side);
  return l;
}

QPushButton* captionButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  applyTextStyle(b, TextStyle::caption);
  b->setAccessibleName(text);
  return b;
}

// Why the service does not serve, in orange, over as many lines as it takes.
QLabel* failureLabel(const QString& text) {
  auto* label = new WrappingLabel(text, TextStyle::caption);
  label->setObjectName(QStringLiteral("serviceFailure"));
  label->setTextFormat(Qt::PlainText);  // the runtime's own words may be part of it
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, SystemColor::orange());
  label->setPalette(pal);
  label->setAccessibleName(text);
  return label;
}

// Empties a layout for a rebuild, nested layouts included. takeAt() hands over the item but not
// the widget in it, so the two are disposed of separately: the widget is hidden and detached now,
// so that it no longer shows beside its replacement, and is deleted from the event loop.
void clearLayout(QLayout* layout) {
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) {
      // Later: the click that led here may still be running in it.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // For a nested layout the item is the layout object itself. Its contents have to go first,
    // because deleting a layout does not delete the widgets it arranged.
    if (auto* l = item->layout()) clearLayout(l);
    delete item;
  }
}

}  // namespace

// ---- StatusDot, StatusPill ----

StatusDot::StatusDot(int side, QWidget* parent) : QWidget(parent) { setFixedSize(side, side); }

void StatusDot::setColor(const QColor& color) {
  // Refreshes often bring the same colour again; this saves the repaint.
  if (color == color_) return;
  color_ = color;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(QRectF(rect()));
}

StatusPill::StatusPill(AgentState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("statusPill"));
  auto* inner = new QWidget;
  auto* row = new QHBoxLayout(inner);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(7);
  dot_ = new StatusDot(8, inner);
  text_ = kitLabel(QString(), TextStyle::callout);
  QFont f = text_->font();
  f.setWeight(QFont::Medium);
  text_->setFont(f);
  row->addWidget(dot_);
  row->addWidget(text_);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 2, 0, 0);
  outer->addWidget(glassPill(inner), 0, Qt::AlignLeft);
  // Fills the dot and the label, which have no colour or text of their own until now.
  refresh();
}

void StatusPill::refresh() {
  dot_->setColor(PanelStatus::shownColor(state_));
  const QString text = PanelStatus::shownText(state_);
  text_->setText(text);
  text_->setAccessibleName(text);
  setAccessibleName(text);
}

// ---- ServiceSwitch ----

ServiceSwitch::ServiceSwitch(AgentState& state, bool large, QWidget* parent) : QWidget(parent), state_(state) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  spinner_ = new Spinner(large ? 16 : 12, this);
  toggle_ = new SwitchToggle(this);
  toggle_->setObjectName(QStringLiteral("serviceSwitch"));
  toggle_->setAccessibleName(L("允许远程连接"));
  if (!large) toggle_->setFixedSize(toggle_->sizeHint() * 0.8);
  row->addWidget(spinner_);
  row->addWidget(toggle_);
  connect(toggle_, &SwitchToggle::clicked, this, [this] {
    // The switch shows the state: the click asks for the flip, the state answers.
    const bool wanted = !state_.serviceEnabled();
    state_.setServiceEnabled(wanted);
    // A click has already flipped the toggle's own check mark. Reading the state back corrects it
    // if the state did not take the wanted value.
    refresh();
  });
  refresh();
}

void ServiceSwitch::refresh() {
  toggle_->setCheckable(true);
  toggle_->setChecked(state_.serviceEnabled());
  // While the lock screen work is under way the toggle takes no clicks and the spinner stands
  // beside it; both follow the same flag, so they change together.
  toggle_->setEnabled(!state_.lockScreenBusy());
  spinner_->setVisible(state_.lockScreenBusy());
}

// ---- ServiceHeroCard ----

ServiceHeroCard::ServiceHeroCard(AgentState& state, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent), state_(state), clock_(std::move(clock)), tick_(new QTimer(this)) {
  setObjectName(QStringLiteral("serviceHeroCard"));
  // A caller may pass its own clock to control the durations shown; without one the system's is
  // used. refresh() at the end of this constructor already reads clock_, so it must be set by
  // then.
  if (!clock_) clock_ = std::make_shared<SystemClock>();
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  badge_ = new GlassIconBadge(QStringLiteral("display"), SystemColor::gray(), 46);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  // Wrapped in a narrow window: the switch beside it stays in view.
  auto* title = new WrappingLabel(L("允许远程连接"), TextStyle::title3);
  QFont tf = title->font();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  subtitle_ = new WrappingLabel(QString(), TextStyle::callout, TextTone::secondary);
  subtitle_->setObjectName(QStringLiteral("serviceHeroSubtitle"));
  texts->addWidget(title);
  texts->addWidget(subtitle_);
  switch_ = new ServiceSwitch(state_, true);
  top->addWidget(badge_);
  top->addLayout(texts, 1);
  top->addSpacing(8);
  top->addWidget(switch_);
  column->addLayout(top);

  detail_ = new QWidget;
  detail_->setObjectName(QStringLiteral("heroStatusDetail"));
  detailLayout_ = new QVBoxLayout(detail_);
  detailLayout_->setContentsMargins(0, 0, 0, 0);
  detailLayout_->setSpacing(8);
  column->addWidget(detail_);
  backend_ = new WrappingLabel(QString(), TextStyle::caption, TextTone::secondary);
  backend_->setObjectName(QStringLiteral("desktopBackend"));
  column->addWidget(backend_);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(glassCard(content, 14, 18));

  tick_->setInterval(1000);
  connect(tick_, &QTimer::timeout, this, &ServiceHeroCard::refreshDurations);
  refresh();
}

void ServiceHeroCard::refresh() {
  badge_->setTint(PanelStatus::shownColor(state_));
  subtitle_->setText(PanelStatus::heroSubtitle(state_));
  switch_->refresh();
  detail_->setVisible(!PanelStatus::off(state_));
  const QString backend = AgentState::desktopBackendText(state_.desktopBackend());
  if (backend_->text() != backend) {
    backend_->setText(backend);
    backend_->setAccessibleName(backend);
  }
  // Said while the host serves, not while it starts or after it failed.
  backend_->setVisible(state_.serviceEnabled() && PanelStatus::listening(state_.activeStatus()));
  // The order matters: rebuildDetail() may create new duration labels, which start out empty, and
  // refreshDurations() fills them. The other way round they would stay blank until the next tick.
  rebuildDetail();
  refreshDurations();
  const bool ticking = state_.serviceEnabled() && !state_.connectedViewers().empty();
  // start() on a running QTimer begins its interval anew, so refreshes arriving faster than once a
  // second would keep putting off the tick. Hence the isActive() test.
  if (ticking && !tick_->isActive()) tick_->start();
  if (!ticking) tick_->stop();
}

// Rebuilds the area below the switch: the failure reason, the listening or starting line, or one
// row for each viewer with its duration and disconnect button.
void ServiceHeroCard::rebuildDetail() {
  const auto viewers = state_.connectedViewers();
  const AgentState::Status status = state_.activeStatus();
  const bool listening = PanelStatus::listening(status);
  const QString address = PanelStatus::listeningHostPort(status).value_or(QString());
  const std::optional<QString> failure = PanelStatus::failure(state_);
  // Unchanged input keeps the existing widgets, so a button is not replaced under the pointer by a
  // refresh that brings nothing new. The count() test forces the first build, when the remembered
  // values may match an idle state although the layout is still empty.
  if (viewers == shownViewers_ && shownListening_ == listening && address == shownAddress_ &&
      failure == shownFailure_ && !durations_.empty() == !viewers.empty() && detailLayout_->count() > 0) {
    return;
  }
  shownViewers_ = viewers;
  shownListening_ = listening;
  shownAddress_ = address;
  shownFailure_ = failure;
  // These are plain pointers to labels that clearLayout() is about to schedule for deletion; a
  // later tick would write through them if they stayed in the list.
  durations_.clear();
  clearLayout(detailLayout_);

  auto* divider = new GlassRowDivider;
  auto* dim = new QGraphicsOpacityEffect(divider);
  dim->setOpacity(0.4);
  divider->setGraphicsEffect(dim);
  detailLayout_->addWidget(divider);

  // Viewers or a listening host take precedence over a failure text; the failure row is for a host
  // that has neither.
  if (viewers.empty() && !listening && failure) {
    // The start failed, or serving ended: why, and no spinner (the switch tries again).
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), SystemColor::orange(), 14, detail_), 0,
                   Qt::AlignTop);
    auto* label = failureLabel(*failure);
    row->addWidget(label, 1);
    detailLayout_->addLayout(row);
    return;
  }
  if (viewers.empty()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(listening ? symbolLabel(QStringLiteral("wifi"), SystemColor::blue(), 14, detail_)
                             : symbolLabel(QStringLiteral("clock"), kitTextColor(palette(), TextTone::secondary), 14,
                                           detail_));
    // The address comes first, then the waiting text for a host that listens without a usable
    // address, then the starting text. The spinner below goes with that last case alone.
    QString text = !address.isEmpty() ? address : listening ? L("等待连接") : L("正在启动…");
    auto* label = kitLabel(text, TextStyle::callout, TextTone::secondary);
    label->setObjectName(QStringLiteral("listeningHostPort"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(label->font().pixelSize());
    label->setFont(mono);
    row->addWidget(label);
    row->addStretch(1);
    if (!listening) row->addWidget(new Spinner(12));
    detailLayout_->addLayout(row);
    return;
  }

  for (size_t i = 0; i < viewers.size(); ++i) {
    const auto& viewer = viewers[i];
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName(QStringLiteral("viewerRow"));
    rowWidget->setProperty("sessionKey", QVariant::fromValue<qulonglong>(viewer.key));
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(symbolLabel(QStringLiteral("dot.radiowaves.left.and.right"),
                               viewer.awaitingApproval ? SystemColor::orange() : SystemColor::green(), 16, rowWidget));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name = new ElidedLabel(viewer.name, TextStyle::callout);
    name->setObjectName(QStringLiteral("viewerName"));
    QFont nf = name->font();
    nf.setWeight(QFont::Medium);
    name->setFont(nf);
    texts->addWidget(name);
    auto* duration = kitLabel(QString(), TextStyle::caption2, TextTone::secondary);
    duration->setObjectName(QStringLiteral("liveDuration"));
    texts->addWidget(duration);
    // Pairs the label with the session key, so that a tick can find the viewer's time again
    // without rebuilding the row.
    durations_.emplace_back(viewer.key, duration);
    row->addLayout(texts, 1);
    // The approval question answers a viewer that still asks.
    if (!viewer.awaitingApproval) {
      auto* disconnect = captionButton(L("断开"), rowWidget);
      disconnect->setObjectName(QStringLiteral("disconnectViewer"));
      // Copied for the click handler, because viewer refers into a local list that is gone when
      // this method returns.
      const uint64_t key = viewer.key;
      connect(disconnect, &QPushButton::clicked, this, [this, key] { state_.disconnectViewer(key); });
      row->addWidget(disconnect);
    }
    detailLayout_->addWidget(rowWidget);
    // Dividers go between rows and not after the last one: three viewers get two.
    if (i + 1 < viewers.size()) detailLayout_->addWidget(new GlassRowDivider);
  }
  // With a single viewer the button in its row is enough. Key 0 stands for all viewers here, where
  // the row buttons pass the key of one session.
  if (viewers.size() >= 2) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* all = captionButton(L("全部断开"), detail_);
    all->setObjectName(QStringLiteral("disconnectAll"));
    all->setFlat(true);
    QPalette pal = all->palette();
    pal.setColor(QPalette::ButtonText, SystemColor::red());
    all->setPalette(pal);
    connect(all, &QPushButton::clicked, this, [this] { state_.disconnectViewer(0); });
    row->addWidget(all);
    detailLayout_->addLayout(row);
  }
}

// Run by the timer and at the end of refresh(). It reads the clock once, so all rows are measured
// against the same moment, and touches a label's text only when it changed.
void ServiceHeroCard::refreshDurations() {
  const auto now = clock_->now();
  for (auto& [key, label] : durations_) {
    const auto text = PanelStatus::liveDuration(state_, key, now);
    // No value means that the session is neither waiting nor open in the log; the label is hidden
    // rather than left with an old time.
    label->setVisible(text.has_value());
    if (text && label->text() != *text) {
      label->setText(*text);
      label->setAccessibleName(*text);
    }
  }
}

// ---- ServiceSwitchRow ----

ServiceSwitchRow::ServiceSwitchRow(AgentState& state, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("serviceSwitchRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(symbolLabel(QStringLiteral("display"), palette().color(QPalette::WindowText), 14, this));
  auto* title = kitLabel(L("允许远程连接"), TextStyle::callout);
  QFont f = title->font();
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  row->addWidget(title);
  row->addStretch(1);
  switch_ = new ServiceSwitch(state, false, this);
  row->addWidget(switch_);
}

void ServiceSwitchRow::refresh() { switch_->refresh(); }

// ---- ConnectionStatusRow ----

ConnectionStatusRow::ConnectionStatusRow(AgentState& state, QWidget* parent)
    : QWidget(parent), state_(state), layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("connectionStatusRow"));
  layout_->setSpacing(0);
  refresh();
}

void ConnectionStatusRow::refresh() {
  const auto viewers = state_.connectedViewers();
  const bool listening = PanelStatus::listening(state_.activeStatus());
  const std::optional<QString> failure = PanelStatus::failure(state_);
  // Skips the rebuild when nothing shown would change; the count() test lets the constructor's
  // first call through while the layout is still empty.
  if (viewers == shownViewers_ && shownListening_ == listening && shownFailure_ == failure && layout_->count() > 0)
    return;
  shownViewers_ = viewers;
  shownListening_ = listening;
  shownFailure_ = failure;
  rebuild();
}

// Works from the remembered values rather than from the state, so that both refresh() and the
// group header's click can call it. refresh() must have stored them first.
void ConnectionStatusRow::rebuild() {
  clearLayout(layout_);
  const auto& viewers = shownViewers_;
  // One admitted viewer is enough for the green background. The margins follow it: 8 pixels keep
  // the rows clear of the tinted edge, and without the tint they drop to 0 so the row lines up
  // with its surroundings.
  green_ = std::any_of(viewers.begin(), viewers.end(), [](const AgentState::Viewer& v) { return !v.awaitingApproval; });
  layout_->setContentsMargins(green_ ? 8 : 0, green_ ? 8 : 0, green_ ? 8 : 0, green_ ? 8 : 0);
  // Builds the row for one viewer, used alone for a single one and repeated in the expanded group.
  // A waiting viewer gets the asking text and an early return in place of the disconnect button.
  auto deviceRow = [this](const AgentState::Viewer& viewer) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("connectedDeviceRow"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QColor tint = viewer.awaitingApproval ? SystemColor::orange() : SystemColor::green();
    row->addWidget(symbolLabel(QStringLiteral("dot.radiowaves.left.and.right"), tint, 14, w));
    auto* name = new ElidedLabel(viewer.name, TextStyle::callout);
    name->setObjectName(QStringLiteral("viewerName"));
    QPalette pal = name->palette();
    pal.setColor(QPalette::WindowText, tint);
    name->setPalette(pal);
    row->addWidget(name, 1);
    if (viewer.awaitingApproval) {
      // The approval question answers it; until then it only asks.
      auto* asking = kitLabel(PanelStatus::asksToConnectText(), TextStyle::caption, TextTone::secondary);
      asking->setObjectName(QStringLiteral("asksToConnect"));
      row->addWidget(asking);
      return w;
    }
    auto* disconnect = captionButton(L("断开"), w);
    disconnect->setObjectName(QStringLiteral("disconnectViewer"));
    // The handler keeps the key by value; the viewer it came from lives in shownViewers_, which
    // the next refresh may replace.
    const uint64_t key = viewer.key;
    connect(disconnect, &QPushButton::clicked, this, [this, key] { state_.disconnectViewer(key); });
    row->addWidget(disconnect);
    return w;
  };
  if (viewers.empty()) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Listening is tested before the failure, and the spinner is left for a host that is neither
    // listening nor failed, meaning one still starting.
    if (shownListening_.value_or(false)) {
      row->addWidget(symbolLabel(QStringLiteral("wifi"), kitTextColor(palette(), TextTone::secondary), 14, w));
      row->addWidget(kitLabel(L("等待连接"), TextStyle::callout, TextTone::secondary));
    } else if (shownFailure_) {
      row->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), SystemColor::orange(), 14, w), 0,
                     Qt::AlignTop);
      row->addWidget(failureLabel(*shownFailure_), 1);
    } else {
      row->addWidget(new Spinner(12));
      row->addWidget(kitLabel(L("正在启动…"), TextStyle::caption, TextTone::secondary));
    }
    row->addStretch(1);
    layout_->addWidget(w);
  } else if (viewers.size() == 1) {
    layout_->addWidget(deviceRow(viewers.front()));
  } else {
    auto* header = new QToolButton;
    header->setObjectName(QStringLiteral("viewerGroup"));
    header->setAutoRaise(true);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setIcon(SymbolIcon::icon(QStringLiteral("dot.radiowaves.left.and.right"), SystemColor::green()));
    const QString text = Lf("%d 台设备已连接", static_cast<int>(viewers.size()));
    header->setText((expanded_ ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + text);
    header->setAccessibleName(text);
    applyTextStyle(header, TextStyle::callout);
    QPalette pal = header->palette();
    pal.setColor(QPalette::ButtonText, SystemColor::green());
    header->setPalette(pal);
    layout_->addWidget(header, 0, Qt::AlignLeft);
    connect(header, &QToolButton::clicked, this, [this] {
      // The viewer list has not changed, so refresh() would return early; rebuild() is called
      // directly. It also removes the header that was just clicked, which works because
      // clearLayout() defers the deletion. expanded_ is a member and so survives the rebuild.
      expanded_ = !expanded_;
      rebuild();
    });
    if (expanded_) {
      for (const auto& viewer : viewers) {
        auto* row = deviceRow(viewer);
        row->setContentsMargins(0, 2, 0, 2);
        layout_->addWidget(row);
      }
      auto* all = captionButton(L("全部断开"), this);
      all->setObjectName(QStringLiteral("disconnectAll"));
      connect(all, &QPushButton::clicked, this, [this] { state_.disconnectViewer(0); });
      layout_->addSpacing(2);
      layout_->addWidget(all, 0, Qt::AlignLeft);
    }
  }
  // The background is painted by this widget and not by the rows, so a change of green_ needs a
  // repaint of its own.
  update();
}

// Paints the faint green behind the rows while an admitted viewer is connected; otherwise the
// widget stays transparent.
void ConnectionStatusRow::paintEvent(QPaintEvent*) {
  if (!green_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(Glass::continuousRoundedRect(QRectF(rect()), 8), SystemColor::withOpacity(SystemColor::green(), 0.08));
}
