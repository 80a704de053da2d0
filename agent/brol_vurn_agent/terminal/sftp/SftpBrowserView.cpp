/*
 * Draws a remote directory as a list under a toolbar and passes the user's actions on to the
 * model. Data runs in a loop: an action calls the model, the model emits changed(), and refresh()
 * reads the whole state back into the path, the spinner, the rows and the error displays. The list
 * model hands out names, size texts and a directory flag by role, and the delegate paints each row
 * from those alone. Connecting waits for the first time the widget is shown, so constructing the
 * view starts no remote work.
 */
#include "terminal/sftp/SftpBrowserView.hpp"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SymbolIcon.hpp"

using brolvane_bootstrap::SftpItem;

namespace {

constexpr int kRowHeight = 26;
constexpr int kRowIconSide = 16;
constexpr int kRowSpacing = 10;
// The system's orange, for an error shown over the list.
const QColor kSftpErrorOrange(255, 149, 0);

// A row: the icon, the name, and at the right edge the size of a file.
class SftpRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The height is the same for all rows, which setUniformItemSizes(true) on the list relies on:
  // the view measures one row and uses the result for the rest.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return QSize(option.rect.width(), kRowHeight);
  }

  // Lays the row out from both ends: the icon takes the left, the size text takes what it needs at
  // the right, and the name is elided into what remains. The base class is not called, so no
  // selection or hover background is drawn.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The view uses one painter for all rows, so the font and pen set here must be undone at the
    // end.
    painter->save();
    const QRect r = option.rect.adjusted(8, 0, -8, 0);
    const bool dir = index.data(SftpItemListModel::kIsDirectoryRole).toBool();
    const QColor secondary = kitTextColor(option.palette, TextTone::secondary);
    const QRect icon(r.left(), r.center().y() - kRowIconSide / 2, kRowIconSide, kRowIconSide);
    SymbolIcon::paint(*painter, icon, dir ? QStringLiteral("folder.fill") : QStringLiteral("doc"),
                      dir ? Glass::accent() : secondary);
    int right = r.right();
    const QString size = index.data(SftpItemListModel::kSizeTextRole).toString();
    if (!size.isEmpty()) {
      painter->setFont(kitFont(TextStyle::caption));
      painter->setPen(secondary);
      // Text is measured with the painter's current font, so the caption font has to be set before
      // this line, and the body font before the name is elided below.
      const int w = painter->fontMetrics().horizontalAdvance(size);
      painter->drawText(QRect(right - w, r.top(), w, r.height()), Qt::AlignVCenter | Qt::AlignRight, size);
      right -= w + kRowSpacing;
    }
    painter->setFont(kitFont(TextStyle::body));
    painter->setPen(kitTextColor(option.palette, TextTone::primary));
    // With a row 520 wide at x 0, the icon covers 8 to 23 and the name starts at 34. A size text
    // 40 wide starts at 471 and moves the right limit from 511 to 461, leaving the name 461 - 23 -
    // 10 = 428 pixels. In a very narrow row the width stops at 0 instead of going negative.
    const QRect text(icon.right() + 1 + kRowSpacing, r.top(), std::max(0, right - icon.right() - kRowSpacing), r.height());
    const QString name = painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                          text.width());
    painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, name);
    painter->restore();
  }
};

// The button shows only an icon, so the tip doubles as its accessible name. The icon colour is
// taken from the parent's palette once, when the button is made.
QToolButton* sftpToolButton(const QString& symbol, const QString& tip, const QString& objectName, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(objectName);
  b->setAutoRaise(true);  // borderless
  b->setIcon(SymbolIcon::icon(symbol, kitTextColor(parent->palette(), TextTone::primary)));
  b->setIconSize(QSize(16, 16));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  return b;
}

}  // namespace

// ---- rows ---------------------------------------------------------------------------------------

void SftpItemListModel::setItems(const std::vector<SftpItem>& items) {
  // refresh() runs on every change of the model, also when only the loading state or the error
  // changed. Skipping equal lists avoids a reset, which would make the view drop its current item
  // and lay out again.
  if (items == items_) return;
  beginResetModel();
  items_ = items;
  endResetModel();
}

int SftpItemListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: only the invisible root has rows, and a real item reports no children.
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant SftpItemListModel::data(const QModelIndex& index, int role) const {
  // An index that is invalid or past the end gets an empty value, so the vector is never read out
  // of range.
  if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= items_.size()) return {};
  const SftpItem& item = items_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return SftpBrowserModel::displayName(item.name());
    case kSizeTextRole:
      // A directory gives an empty text, which the delegate takes as no size column, leaving the
      // name the full width.
      return item.isDirectory() ? QString() : sizeText(item.size());
    case kIsDirectoryRole:
      return item.isDirectory();
    default:
      return {};
  }
}

QString SftpItemListModel::sizeText(int64_t size) {
  // A negative size has no text, so the row is painted without one.
  if (size < 0) return {};
  // One decimal at most, none when it is zero: "70 kB", "1.5 MB".
  const QLocale locale;
  // SI units step by 1000, so 70000 becomes "70.0 kB" and 1500000 becomes "1.5 MB" in an English
  // locale.
  QString text = locale.formattedDataSize(size, 1, QLocale::DataSizeSIFormat);
  const QString zero = locale.decimalPoint() + locale.zeroDigit();
  // In "70.0 kB" the search for ".0" hits at 2 and a space follows, so the text becomes "70 kB";
  // "1.5 MB" has no hit. A zero followed by another digit is part of a longer fraction and stays.
  // The length test comes first so that the character after the match is read only if there is
  // one.
  if (const qsizetype at = text.indexOf(zero); at > 0 && (at + zero.size() == text.size() || !text[at + zero.size()].isDigit()))
    text.remove(at, zero.size());
  return text;
}

// ---- the view -----------------------------------------------------------------------------------

SftpBrowserView::SftpBrowserView(std::shared_ptr<SftpBrowserModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("sftpBrowserView"));
  setMinimumSize(520, 420);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  toolbar_ = new QWidget(this);
  toolbar_->setObjectName(QStringLiteral("toolbar"));
  auto* bar = new QHBoxLayout(toolbar_);
  bar->setContentsMargins(12, 6, 12, 6);
  bar->setSpacing(8);
  up_ = sftpToolButton(QStringLiteral("chevron.up"), L("上级目录"), QStringLiteral("upButton"), toolbar_);
  // Elided on the left, so the deepest directory names stay readable when the path is too long.
  path_ = new ElidedLabel(QStringLiteral("~/"), TextStyle::callout, TextTone::primary, Qt::ElideLeft, toolbar_);
  path_->setObjectName(QStringLiteral("pathLabel"));
  QFont mono = kitFont(TextStyle::callout);
  mono.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  mono.setStyleHint(QFont::TypeWriter);
  path_->setFont(mono);
  // Ignoring the label's own width keeps a long path from widening the window; the stretch factor
  // in the row gives it the space the buttons leave.
  path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  spinner_ = new Spinner(16, toolbar_);
  spinner_->setObjectName(QStringLiteral("spinner"));
  newFolderButton_ = sftpToolButton(QStringLiteral("folder.badge.plus"), L("新建文件夹"),
                                    QStringLiteral("newFolderButton"), toolbar_);
  upload_ = sftpToolButton(QStringLiteral("arrow.up.doc"), L("上传文件"), QStringLiteral("uploadButton"), toolbar_);
  refresh_ = sftpToolButton(QStringLiteral("arrow.clockwise"), L("刷新"), QStringLiteral("refreshButton"), toolbar_);
  bar->addWidget(up_);
  bar->addWidget(path_, 1);
  bar->addWidget(spinner_);
  bar->addWidget(newFolderButton_);
  bar->addWidget(upload_);
  bar->addWidget(refresh_);
  outer->addWidget(toolbar_);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  outer->addWidget(divider);

  // Two pages share the space below the toolbar: the list, and a pane with the error and a retry
  // button for when there is no connection. refresh() picks the page.
  content_ = new QStackedWidget(this);
  list_ = new QListView(content_);
  list_->setObjectName(QStringLiteral("list"));
  rows_ = new SftpItemListModel(list_);
  list_->setModel(rows_);
  list_->setItemDelegate(new SftpRowDelegate(list_));
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setFrameShape(QFrame::NoFrame);
  // The overlay is a child of the list but in no layout, so the list's resize events are watched
  // to keep it in place.
  list_->installEventFilter(this);
  overlay_ = new QLabel(list_);
  overlay_->setObjectName(QStringLiteral("errorOverlay"));
  // Plain text shows an error message literally, even if it contains something that looks like
  // markup.
  overlay_->setTextFormat(Qt::PlainText);
  overlay_->setFont(kitFont(TextStyle::caption));
  overlay_->setContentsMargins(6, 6, 6, 6);
  QPalette orange = overlay_->palette();
  orange.setColor(QPalette::WindowText, kSftpErrorOrange);
  overlay_->setPalette(orange);
  overlay_->hide();
  content_->addWidget(list_);

  errorPane_ = new QWidget(content_);
  errorPane_->setObjectName(QStringLiteral("errorPane"));
  auto* errorLayout = new QVBoxLayout(errorPane_);
  errorLayout->setContentsMargins(16, 16, 16, 16);
  errorLayout->setSpacing(10);
  errorLayout->addStretch(1);
  errorText_ = new WrappingLabel(QString(), TextStyle::body, TextTone::secondary, errorPane_);
  errorText_->setObjectName(QStringLiteral("errorText"));
  errorText_->setAlignment(Qt::AlignHCenter);
  errorLayout->addWidget(errorText_);
  retry_ = new QPushButton(L("重试"), errorPane_);
  retry_->setObjectName(QStringLiteral("retryButton"));
  retry_->setAccessibleName(retry_->text());
  errorLayout->addWidget(retry_, 0, Qt::AlignHCenter);
  errorLayout->addStretch(1);
  content_->addWidget(errorPane_);
  outer->addWidget(content_, 1);

  // The new-folder popover, under the toolbar row.
  popover_ = new QFrame(this, Qt::Popup);
  popover_->setObjectName(QStringLiteral("newFolderPopover"));
  popover_->setFrameShape(QFrame::StyledPanel);
  auto* pop = new QVBoxLayout(popover_);
  pop->setContentsMargins(14, 14, 14, 14);
  pop->setSpacing(10);
  pop->addWidget(kitLabel(L("新建文件夹"), TextStyle::headline));
  folderName_ = new QLineEdit(popover_);
  folderName_->setObjectName(QStringLiteral("newFolder"));
  folderName_->setPlaceholderText(L("名称"));
  folderName_->setAccessibleName(L("名称"));
  folderName_->setFixedWidth(200);
  pop->addWidget(folderName_);
  auto* createRow = new QHBoxLayout();
  createRow->addStretch(1);
  create_ = new QPushButton(L("创建"), popover_);
  create_->setObjectName(QStringLiteral("createButton"));
  create_->setAccessibleName(create_->text());
  create_->setAutoDefault(false);
  // The field starts empty and textChanged has not fired yet, so the initial state is set by hand;
  // the handler below keeps it in step afterwards.
  create_->setEnabled(false);
  createRow->addWidget(create_);
  pop->addLayout(createRow);

  connect(up_, &QToolButton::clicked, this, [this] { model_->goUp(); });
  connect(newFolderButton_, &QToolButton::clicked, this, [this] { setShowingNewFolder(true); });
  connect(upload_, &QToolButton::clicked, this, [this] { model_->upload(); });
  connect(refresh_, &QToolButton::clicked, this, [this] { model_->reload(); });
  connect(retry_, &QPushButton::clicked, this, [this] { model_->start(); });
  connect(folderName_, &QLineEdit::textChanged, this, [this](const QString& t) { create_->setEnabled(!t.isEmpty()); });
  connect(create_, &QPushButton::clicked, this, [this] { create(); });
  connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
    if (!index.isValid()) return;
    // The item is copied before the call, because a change of the model can replace the rows, and
    // a reference into them would then dangle.
    const SftpItem item = rows_->items().at(static_cast<size_t>(index.row()));
    model_->open(item);
  });
  connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
    // The position is in viewport coordinates, as indexAt() and the mapping below expect. A click
    // below the last row gives an invalid index and opens no menu.
    const QModelIndex index = list_->indexAt(pos);
    if (!index.isValid()) return;
    QMenu* menu = contextMenu(rows_->items().at(static_cast<size_t>(index.row())), this);
    // popup() returns at once, so nobody is left here to delete the menu; it deletes itself when
    // it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(list_->viewport()->mapToGlobal(pos));
  });
  connect(model_.get(), &SftpBrowserModel::changed, this, &SftpBrowserView::refresh);
  // Brings the widgets in line with the state the model already has, since changed() reports only
  // later changes. It needs all the widgets above to exist.
  refresh();
  followLanguageChanges(this, [this] { refresh(); });
}

SftpBrowserView::~SftpBrowserView() = default;

QString SftpBrowserView::newFolder() const { return folderName_->text(); }

// Asks the popover itself instead of keeping a flag, because a popup also closes on a click
// outside it. The typed name survives that; only create() clears it.
bool SftpBrowserView::showingNewFolder() const { return popover_->isVisible(); }

void SftpBrowserView::setShowingNewFolder(bool shown) {
  if (!shown) {
    popover_->hide();
    return;
  }
  // The size must be settled first, since centring uses the width: a toolbar 520 wide and a
  // popover 230 wide put it 145 from the toolbar's left edge. A popup is a window of its own,
  // hence the global coordinates.
  popover_->adjustSize();
  popover_->move(toolbar_->mapToGlobal(QPoint((toolbar_->width() - popover_->width()) / 2, toolbar_->height())));
  popover_->show();
  folderName_->setFocus(Qt::PopupFocusReason);
}

void SftpBrowserView::create() {
  // Taken before the field is cleared; clearing also disables the create button through
  // textChanged, ready for the next time.
  const QString name = folderName_->text();
  if (name.isEmpty()) return;
  folderName_->clear();
  setShowingNewFolder(false);
  model_->makeDirectory(name.toStdString());
}

// Builds the menu without showing it; the caller decides where it appears and how it is deleted.
// The actions hold their own copy of the item, so they still refer to the clicked entry if the
// list is refreshed while the menu is open.
QMenu* SftpBrowserView::contextMenu(const SftpItem& item, QWidget* parent) {
  auto* menu = new QMenu(parent);
  QAction* first = menu->addAction(item.isDirectory() ? L("打开") : L("下载…"));
  first->setObjectName(item.isDirectory() ? QStringLiteral("openAction") : QStringLiteral("downloadAction"));
  connect(first, &QAction::triggered, this, [this, item] {
    if (item.isDirectory())
      model_->open(item);
    else
      model_->download(item);
  });
  menu->addSeparator();
  QAction* remove = menu->addAction(L("删除"));
  remove->setObjectName(QStringLiteral("deleteAction"));
  connect(remove, &QAction::triggered, this, [this, item] { model_->deleteItem(item); });
  return menu;
}

void SftpBrowserView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it is shown again, and only the first may connect. The
  // retry button calls start() directly and is not held back by this flag.
  if (started_) return;
  started_ = true;
  model_->start();
}

bool SftpBrowserView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::Resize) placeOverlay();
  // The event is only observed, so the list still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

// Centres the overlay at the bottom edge of the list. It does nothing while the overlay is not
// visible on screen, so callers must show it first. The width limit precedes adjustSize(), which
// then fits the label within the list.
void SftpBrowserView::placeOverlay() {
  if (!overlay_->isVisible()) return;
  overlay_->setMaximumWidth(list_->width());
  overlay_->adjustSize();
  overlay_->move((list_->width() - overlay_->width()) / 2, list_->height() - overlay_->height());
  overlay_->raise();
}

void SftpBrowserView::refresh() {
  const SftpBrowserModel& m = *model_;
  up_->setEnabled(!m.components().empty());
  // No components give "~/"; the names "a" and "b" give "~/a/b". Each name goes through
  // displayName(), so this text is for display and is not used as a remote path.
  QString path = QStringLiteral("~/");
  for (size_t i = 0; i < m.components().size(); ++i) {
    if (i > 0) path += QLatin1Char('/');
    path += SftpBrowserModel::displayName(m.components()[i]);
  }
  path_->setText(path);
  spinner_->setVisible(m.loading());
  // An error without a connection replaces the list with the error pane. An error while connected
  // keeps the list usable and appears over it instead.
  const bool failedToConnect = m.error() && !m.connected();
  if (failedToConnect) {
    errorText_->setText(*m.error());
    content_->setCurrentWidget(errorPane_);
  } else {
    content_->setCurrentWidget(list_);
  }
  rows_->setItems(m.items());
  // Comes after the page switch, because the overlay counts as visible only once its parent list
  // is the current page, and placeOverlay() skips an invisible one.
  if (m.error() && m.connected()) {
    overlay_->setText(*m.error());
    overlay_->show();
    placeOverlay();
  } else {
    overlay_->hide();
  }
}
