#pragma once
// The booking sheet: the signed-in account's bookings of other machines' shares (with
// cancel and, while a slot runs, connect), and the booking of a new hourly slot on a
// share whose link the user pastes.
//
// A window-modal dialog over the one AgentState, presented by the remote desktops view;
// "连接" hands the booked share to `onConnect` as a desktop entry and closes the sheet.
// Requests run on workers; a result for a closed sheet is dropped. Nothing is written to
// disk or logged.
#include <QDialog>
#include <QLocale>
#include <QTimeZone>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/CloudAPI.hpp"
#include "host/Clock.hpp"

class AgentState;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

class VurnBookingSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr QSize kMinimumSize{520, 560};
  static constexpr QSize kIdealSize{560, 660};

  struct Services {
    std::shared_ptr<const Clock> clock;  // none: the system clock
    QLocale locale = QLocale::system();
    std::optional<QTimeZone> timeZone;  // none: the system's
  };
  using OnConnect = std::function<void(const CloudAPI::VurnHostEntry&)>;

  VurnBookingSheet(AgentState& state, OnConnect onConnect, Services services, QWidget* parent = nullptr);
  // With the system's clock, locale and time zone.
  VurnBookingSheet(AgentState& state, OnConnect onConnect, QWidget* parent = nullptr);
  ~VurnBookingSheet() override;

  QSize sizeHint() const override { return kIdealSize; }

  // ---- state ----
  const std::vector<CloudAPI::VurnBooking>& bookings() const { return bookings_; }
  bool loadingBookings() const { return loadingBookings_; }
  const QString& linkText() const { return linkText_; }
  void setLinkText(const QString& text);
  const std::optional<CloudAPI::VurnBookingAvailability>& availability() const { return availability_; }
  const std::optional<std::string>& availabilityCode() const { return availabilityCode_; }
  bool loadingAvailability() const { return loadingAvailability_; }
  const std::optional<CloudAPI::Time>& slotStart() const { return slotStart_; }
  void setSlotStart(CloudAPI::Time start);
  int64_t hours() const { return hours_; }
  void setHours(int64_t hours);
  bool booking() const { return booking_; }
  const std::optional<QString>& errorText() const { return errorText_; }
  std::optional<CloudAPI> api() const;

  // ---- computed ----
  std::vector<CloudAPI::Time> candidateStarts() const;
  CloudAPI::Time effectiveStart() const;
  bool conflictsBusy(CloudAPI::Time start, int64_t hours) const;
  QString slotLabel(CloudAPI::Time start, CloudAPI::Time end) const;
  QString startLabel(CloudAPI::Time start, const std::optional<QTimeZone>& hostTZ) const;

  // ---- operations ----
  void reloadBookings();
  void loadAvailability();
  void book();
  void cancel(const CloudAPI::VurnBooking& booking);
  void connectTo(const std::string& tessikshare, const std::optional<std::string>& code);

 signals:
  // A request finished and its result was applied (tests wait for it).
  void requestFinished();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  QWidget* buildSignedOut();
  QWidget* buildSections();
  QWidget* buildBookingRow(const CloudAPI::VurnBooking& booking);
  QWidget* buildAvailability(const CloudAPI::VurnBookingAvailability& availability);
  void refreshControls();
  using Then = std::function<void(VurnBookingSheet&)>;
  void reloadBookingsThen(Then then);
  void loadAvailabilityThen(Then then);
  CloudAPI::Time now() const;
  QTimeZone zone() const;

  AgentState& state_;
  OnConnect onConnect_;
  Services services_;
  std::vector<CloudAPI::VurnBooking> bookings_;
  bool loadingBookings_ = false;
  QString linkText_;
  std::optional<CloudAPI::VurnBookingAvailability> availability_;
  std::optional<std::string> availabilityCode_;
  bool loadingAvailability_ = false;
  std::optional<CloudAPI::Time> slotStart_;
  int64_t hours_ = 1;
  bool booking_ = false;
  std::optional<QString> errorText_;
  bool shownOnce_ = false;
  bool signedInShown_ = false;

  QVBoxLayout* contentLayout_ = nullptr;
  QWidget* screen_ = nullptr;
  QPushButton* viewSlots_ = nullptr;
  QPushButton* bookButton_ = nullptr;
  QLabel* conflictLabel_ = nullptr;
  QLabel* hoursLabel_ = nullptr;
};
