#pragma once
// The remote desktops view: the other desktops of the signed-in cloud account, one row
// each; a click opens (or brings forward) a viewer window on it. Five states, the first
// that applies shown: signed out, loading, error (with "重试"), list, empty. Under them a
// bar with "共享预约…" (the bookings sheet, when one is registered) and "刷新".
//
// The list is read again on a worker each time the view comes on screen; a result that
// arrives after the view has left the screen again is dropped. Reloads started by the
// buttons and rows run to their end. This machine is never listed, whatever the letter
// case of its id in the account's document.
//
// Main thread only.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/CloudAPI.hpp"

class AgentState;
class QDialog;
class QLabel;
class QPushButton;
class QStackedWidget;
class QThreadPool;
class QVBoxLayout;
class WrappingLabel;

class VurnRemotesView : public QWidget {
  Q_OBJECT
 public:
  using OnOpen = std::function<void(const CloudAPI::VurnHostEntry&)>;
  // The account's desktops in the order of its document. Blocks: run on a worker.
  using HostLister = std::function<CloudResult<std::vector<CloudAPI::VurnHostEntry>>(const CloudAPI&)>;
  // The bookings sheet over `parent` for the state, calling onConnect with the booked
  // share's entry; window-modal, the view shows it. Registered by the share-links side.
  using BookingSheetProvider = std::function<QDialog*(QWidget* parent, AgentState& state, OnOpen onConnect)>;
  static void setBookingSheetProvider(BookingSheetProvider provider);

  enum class Content { signedOut, loading, error, list, empty };

  // `onOpen`: empty when no viewer window can be opened (the rows are then disabled).
  // `lister`: none asks the cloud API (listVurnHosts).
  VurnRemotesView(AgentState& state, OnOpen onOpen, HostLister lister = {}, QWidget* parent = nullptr);
  ~VurnRemotesView() override;

  // What the content area shows now.
  Content content() const;
  const std::vector<CloudAPI::VurnHostEntry>& hosts() const { return hosts_; }
  bool loading() const { return loading_; }
  const std::optional<QString>& error() const { return error_; }
  bool showingBookings() const { return showingBookings_; }

  QSize minimumSizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Listing;
  // Reads the list again; `then` runs on the main thread when it has finished (also when
  // the view is gone by then, with the clicked entry's fallback worked out from the
  // listing itself).
  void reload(bool appearance, std::function<void(VurnRemotesView*, const Listing&)> then = {});
  void finish(const Listing& listing);
  void openRow(const CloudAPI::VurnHostEntry& clicked);
  void showBookings();
  // Shows the state's values: content page, rows, buttons.
  void refresh();
  void rebuildRows();

  AgentState& state_;
  OnOpen onOpen_;
  HostLister lister_;
  std::vector<CloudAPI::VurnHostEntry> hosts_;
  bool loading_ = true;
  std::optional<QString> error_;
  bool showingBookings_ = false;
  // Bumped when the view comes on screen and when it leaves: an appearance reload of
  // another generation is stale.
  uint64_t appearance_ = 0;
  std::shared_ptr<brolvane::common::http::CancelToken> cancel_;
  QThreadPool* pool_;

  QStackedWidget* stack_;
  WrappingLabel* errorLabel_;
  QWidget* rowsHost_;
  QVBoxLayout* rows_;
  QPushButton* bookingsButton_;
  QPushButton* refreshButton_;
};
