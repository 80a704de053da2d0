/*
 * Shows the account's other desktops in a widget whose stacked pages stand for signed out,
 * loading, failed, listed and empty. Showing the view or pressing a button calls reload(), which
 * fetches the list on a pool thread and posts the outcome to the main thread, where finish()
 * stores it and refresh() brings the widgets in line. A click on a row reloads first and then
 * hands the entry to the onOpen callback. The page follows from loading_, error_ and hosts_, so
 * code that changes them has to call refresh() afterwards.
 */
#include "viewer/remotes/VurnRemotesWindow.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QVariant>
#include <utility>

#include "host/AgentState.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// One provider for the whole process. As a function-local static it is constructed at its first
// use, whatever the order of static initialisation. It starts empty; a view already open takes a
// new provider into account at its next refresh().
VurnRemotesView::BookingSheetProvider& bookingSheetProvider() {
  static VurnRemotesView::BookingSheetProvider provider;
  return provider;
}

// Standard padding around the centred texts and controls of the content states.
constexpr int kContentPadding = 16;
constexpr int kBarPadding = 8;
constexpr int kRowPaddingV = 6;
constexpr int kRowPaddingH = 12;
constexpr int kRowSpacing = 10;
constexpr int kRowTextSpacing = 2;
constexpr int kRowSymbolSide = 20;

// One desktop of the list: a plain button whose whole rectangle takes the click.
class RemoteHostRow final : public QAbstractButton {
 public:
  RemoteHostRow(const CloudAPI::VurnHostEntry& host, QWidget* parent) : QAbstractButton(parent) {
    const QString name = QString::fromStdString(host.name);
    setObjectName(QStringLiteral("hostRow"));
    setProperty("hostID", QString::fromStdString(host.id));
    setAccessibleName(name);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kRowPaddingH, kRowPaddingV, kRowPaddingH, kRowPaddingV);
    row->setSpacing(kRowSpacing);
    row->addWidget(new SymbolView(QStringLiteral("display"), kRowSymbolSide, TextTone::primary), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(kRowTextSpacing);
    texts->addWidget(new ElidedLabel(name, TextStyle::headline, TextTone::primary));
    texts->addWidget(new ElidedLabel(QString::fromStdString(host.endpoint), TextStyle::caption, TextTone::secondary));
    row->addLayout(texts, 1);
    row->addWidget(new SymbolView(QStringLiteral("arrow.up.forward.app"), kitFont(TextStyle::body).pixelSize(),
                                  TextTone::tertiary),
                   0, Qt::AlignVCenter);
    // The icons and labels let the mouse through, so that a press on them reaches the button. This
    // has to follow addLayout(), which is what makes the two labels children of the row.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
  void paintEvent(QPaintEvent*) override {
    // Plain style: a faint highlight while pressed, and the focus ring.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 2-pixel ring is centred on its path and reaches 1 pixel outwards, so the path is inset
    // by 1 to keep the ring inside the widget.
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (isDown()) {
      QColor fill = palette().color(QPalette::Text);
      fill.setAlphaF(0.10f);
      p.fillPath(Glass::continuousRoundedRect(r, 6), fill);
    }
    if (hasFocus()) {
      QColor ring = Glass::accent();
      ring.setAlphaF(0.5f);
      p.setPen(QPen(ring, 2));
      p.drawPath(Glass::continuousRoundedRect(r, 6));
    }
  }
};

// A column that keeps `content` in its middle, with flexible space above and below.
QWidget* centred(QWidget* content) {
  // The page has no parent yet and takes `content` over through its layout; adding the page to the
  // stack gives it an owner.
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(kContentPadding, kContentPadding, kContentPadding, kContentPadding);
  column->addStretch(1);
  column->addWidget(content, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return page;
}

WrappingLabel* centredText(const QString& text, const QString& objectName) {
  auto* label = new WrappingLabel(text, TextStyle::body, TextTone::secondary);
  label->setAlignment(Qt::AlignHCenter);
  label->setObjectName(objectName);
  // The accessible name is a copy of the text: code that changes the text later has to set both,
  // as refresh() does for the error.
  label->setAccessibleName(text);
  return label;
}

QPushButton* barButton(const QString& text, const QString& objectName) {
  auto* b = new QPushButton(text);
  b->setFont(kitFont(TextStyle::body));
  // Inside a dialog, an auto-default button could be pressed by Return meant for something else.
  b->setAutoDefault(false);
  b->setObjectName(objectName);
  b->setAccessibleName(text);
  return b;
}

}  // namespace

// The outcome of one reload, made on the worker.
struct VurnRemotesView::Listing {
  // The desktops other than this machine, in the order received; none on failure.
  std::optional<std::vector<CloudAPI::VurnHostEntry>> hosts;
  // The failure's description.
  std::optional<QString> failure;
};

void VurnRemotesView::setBookingSheetProvider(BookingSheetProvider provider) {
  bookingSheetProvider() = std::move(provider);
}

VurnRemotesView::VurnRemotesView(AgentState& state, OnOpen onOpen, HostLister lister, QWidget* parent)
    : QWidget(parent),
      state_(state),
      onOpen_(std::move(onOpen)),
      lister_(std::move(lister)),
      cancel_(std::make_shared<brolvane::common::http::CancelToken>()),
      pool_(new QThreadPool(this)) {
  setObjectName(QStringLiteral("VurnRemotesView"));
  // Two threads let a row's reload start while another request still waits on the network; further
  // ones queue.
  pool_->setMaxThreadCount(2);
  setMinimumSize(320, 360);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  stack_ = new QStackedWidget;
  stack_->setObjectName(QStringLiteral("content"));
  // In the order of Content.
  stack_->addWidget(centred(centredText(L("请先登录 Brolvane 账号，才能看到账号下的其他桌面。"), QStringLiteral("signedOutText"))));
  {
    auto* spinner = new Spinner(20);
    spinner->setObjectName(QStringLiteral("spinner"));
    stack_->addWidget(centred(spinner));
  }
  {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    errorLabel_ = centredText(QString(), QStringLiteral("errorText"));
    column->addWidget(errorLabel_);
    QPushButton* retry = barButton(L("重试"), QStringLiteral("retryButton"));
    connect(retry, &QPushButton::clicked, this, [this] { reload(false); });
    column->addWidget(retry, 0, Qt::AlignHCenter);
    stack_->addWidget(centred(box));
  }
  {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    rowsHost_ = new QWidget;
    rows_ = new QVBoxLayout(rowsHost_);
    rows_->setContentsMargins(kBarPadding, kBarPadding, kBarPadding, kBarPadding);
    rows_->setSpacing(0);
    // This stretch must stay the last item: it keeps a short list at the top, and rebuildRows()
    // counts on it when clearing.
    rows_->addStretch(1);
    scroll->setWidget(rowsHost_);
    stack_->addWidget(scroll);
  }
  stack_->addWidget(centred(centredText(L("账号下还没有其他可控制的桌面。在另一台电脑上登录同一账号并开启服务即可。"),
                                        QStringLiteral("emptyText"))));
  root->addWidget(stack_, 1);
  root->addWidget(new GlassRowDivider);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(kBarPadding, kBarPadding, kBarPadding, kBarPadding);
  bookingsButton_ = barButton(L("共享预约…"), QStringLiteral("bookingsButton"));
  bookingsButton_->setIcon(SymbolIcon::icon(QStringLiteral("calendar.badge.clock"), kitTextColor(palette(), TextTone::primary)));
  connect(bookingsButton_, &QPushButton::clicked, this, &VurnRemotesView::showBookings);
  refreshButton_ = barButton(L("刷新"), QStringLiteral("refreshButton"));
  connect(refreshButton_, &QPushButton::clicked, this, [this] { reload(false); });
  bar->addWidget(bookingsButton_, 0, Qt::AlignVCenter);
  bar->addStretch(1);
  bar->addWidget(refreshButton_, 0, Qt::AlignVCenter);
  root->addLayout(bar);

  connect(&state_, &AgentState::changed, this, &VurnRemotesView::refresh);
  refresh();
}

VurnRemotesView::~VurnRemotesView() {
  // Requests under way end now; their results find the view gone.
  cancel_->cancel();
  // Blocks until the workers have ended, because they use the cancel token through a plain
  // pointer. Cancelling has to come first, or the wait could last as long as the requests.
  pool_->waitForDone();
}

QSize VurnRemotesView::minimumSizeHint() const { return QSize(320, 360); }

// The order of the checks is the precedence. With three desktops listed and a reload running the
// page is loading, not list; if that reload fails it is error, although hosts_ still has three
// entries.
VurnRemotesView::Content VurnRemotesView::content() const {
  if (!state_.cloudLoggedIn()) return Content::signedOut;
  if (loading_) return Content::loading;
  if (error_) return Content::error;
  if (!hosts_.empty()) return Content::list;
  return Content::empty;
}

void VurnRemotesView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Counted up before the reload, which takes the new value as its generation. If this showing is
  // number 5, hiding makes it 6, and a result still carrying 5 is dropped.
  ++appearance_;
  reload(true);
}

void VurnRemotesView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  ++appearance_;  // the appearance reload under way is stale now
}

// With `appearance` true the result counts only while the same showing lasts; a button or a row
// click passes false, and its result is taken even after the view was hidden. `then` runs on the
// main thread: at once with an empty listing when signed out, otherwise after the fetch, with a
// null view if the view has gone by then.
void VurnRemotesView::reload(bool appearance, std::function<void(VurnRemotesView*, const Listing&)> then) {
  if (!state_.cloudLoggedIn()) {
    loading_ = false;
    refresh();
    if (then) then(this, Listing{});
    return;
  }
  // hosts_ is left alone here: the loading page covers the old list, which is replaced only by a
  // successful listing.
  loading_ = true;
  error_.reset();
  refresh();

  CloudAPI api{state_.cfBase().toStdString(), state_.cloudToken()->toStdString()};
  api.cancel = cancel_.get();
  // Both ids are compared in upper case and without braces, so this machine is left out of the
  // list whichever case its id arrives in.
  const QString self = state_.cloudHostID().toString(QUuid::WithoutBraces).toUpper();
  const std::optional<uint64_t> generation = appearance ? std::optional<uint64_t>(appearance_) : std::nullopt;
  const QPointer<VurnRemotesView> view(this);
  // The cancel token lives as long as the view, and the view waits for its workers.
  pool_->start([api, self, generation, view, lister = lister_, then = std::move(then)] {
    // A given lister takes the place of the network call. It runs on a pool thread, possibly twice
    // at the same time, so it must not touch widgets or unguarded shared data.
    auto result = lister ? lister(api) : api.listVurnHosts();
    Listing listing;
    if (result) {
      // Made even for an empty result: an empty list means success with no other desktop, while no
      // list at all means failure, and finish() decides by that.
      listing.hosts.emplace();
      for (auto& host : *result)
        if (QString::fromStdString(host.id).toUpper() != self) listing.hosts->push_back(std::move(host));
    } else {
      listing.failure = QString::fromStdString(result.error().description());
    }
    // Posted to the application object instead of the view, so that `then` still runs after the
    // view is destroyed; a call posted to the view would be discarded with it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [view, generation, listing = std::move(listing), then] {
          VurnRemotesView* v = view.data();
          // An appearance reload whose view has left the screen since is dropped.
          if (v && !(generation && *generation != v->appearance_)) v->finish(listing);
          // Comes after finish(), so that a callback given the view finds the new hosts_ in it.
          if (then) then(v, listing);
        },
        Qt::QueuedConnection);
  });
}

// A failure leaves hosts_ and the rows as they were, behind the error page.
void VurnRemotesView::finish(const Listing& listing) {
  if (listing.hosts) {
    hosts_ = *listing.hosts;
    rebuildRows();
  } else {
    error_ = L("加载失败") + QStringLiteral(": ") + listing.failure.value_or(QString());
  }
  loading_ = false;
  refresh();
}

void VurnRemotesView::openRow(const CloudAPI::VurnHostEntry& clicked) {
  // Reload first, then open the refreshed entry of the same id (its current pairing
  // strings), or the clicked one when it is no longer listed or the reload failed.
  reload(false, [onOpen = onOpen_, clicked](VurnRemotesView* v, const Listing& listing) {
    // While the view lives its own hosts_ is searched, which after a failed reload is still the
    // earlier list. Once the view is gone, the listing handed to the callback serves, and onOpen
    // works from its captured copy.
    const std::vector<CloudAPI::VurnHostEntry>* list = v ? &v->hosts_ : (listing.hosts ? &*listing.hosts : nullptr);
    CloudAPI::VurnHostEntry chosen = clicked;
    if (list) {
      for (const auto& host : *list) {
        if (host.id == clicked.id) {
          chosen = host;
          break;
        }
      }
    }
    if (onOpen) onOpen(chosen);
  });
}

void VurnRemotesView::showBookings() {
  const auto& provider = bookingSheetProvider();
  // Only one sheet at a time; a provider that returns null leaves the flag and the button
  // untouched.
  if (!provider || showingBookings_) return;
  QDialog* sheet = provider(this, state_, onOpen_);
  if (!sheet) return;
  showingBookings_ = true;
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  const QPointer<VurnRemotesView> view(this);
  connect(sheet, &QDialog::finished, this, [view] {
    if (!view) return;
    view->showingBookings_ = false;
    view->refresh();
  });
  refresh();
  // open() returns at once, so the flag falls only in the finished handler above, which also turns
  // the button on again.
  sheet->open();
}

void VurnRemotesView::rebuildRows() {
  // Stops at one item, the trailing stretch: with three rows, count() goes from 4 down to 1.
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    if (QWidget* w = item->widget()) {
      // Later: the list may be rebuilt while one of its rows is being clicked.
      w->hide();
      w->deleteLater();
    }
    // A layout item does not own its widget, so the two are disposed of separately.
    delete item;
  }
  int at = 0;
  for (const auto& host : hosts_) {
    auto* row = new RemoteHostRow(host, rowsHost_);
    row->setEnabled(static_cast<bool>(onOpen_));  // nothing to open them with
    // The handler keeps its own copy of the entry, because the reload that the click starts may
    // replace hosts_.
    connect(row, &QAbstractButton::clicked, this, [this, host] { openRow(host); });
    // Inserting at 0, 1, 2 and so on keeps the order of hosts_ and leaves the stretch at the end.
    rows_->insertWidget(at++, row);
  }
}

// Derives the page, the error text and the buttons' state from the fields and changes none of
// those, so it may be called at any time on the main thread once the constructor has made the
// widgets.
void VurnRemotesView::refresh() {
  const bool signedIn = state_.cloudLoggedIn();
  stack_->setCurrentIndex(static_cast<int>(content()));
  errorLabel_->setText(error_.value_or(QString()));
  errorLabel_->setAccessibleName(error_.value_or(QString()));
  // The bookings sheet comes from the share-links side; without it the button stays off.
  bookingsButton_->setEnabled(signedIn && static_cast<bool>(bookingSheetProvider()) && !showingBookings_);
  // Off during a reload, so that repeated clicks do not pile up requests.
  refreshButton_->setEnabled(signedIn && !loading_);
}
