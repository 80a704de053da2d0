#pragma once
// The share-link sheet of the host panel: this machine's guest share links (list, copy,
// revoke), the form that creates one and the view of a link just created.
//
// The sheet is a window-modal dialog over the one AgentState. Its cloud client is built
// from the state's cloud base and token at each use, and only while signed in; each
// request runs on a worker and its result comes back to the GUI thread, where it is
// dropped when the sheet is already gone. The sheet writes nothing to disk and logs
// nothing: links and codes stay on screen and on the clipboard the user asked for.
#include <QDialog>
#include <QLocale>
#include <QTimeZone>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/CloudAPI.hpp"
#include "host/Clock.hpp"
#include "share/ShareTexts.hpp"

class AgentState;
class Clipboard;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QrView;

class ShareManagerSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr QSize kMinimumSize{480, 540};
  static constexpr QSize kIdealSize{520, 620};
  static constexpr int kMaxCustomTags = 8;
  static constexpr int kQrSide = 180;

  struct Services {
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<const Clock> clock;  // none: the system clock
    // This machine's display name (may block; called on a worker); none: hostnamed's
    // pretty name, else the host name.
    std::function<QString()> hostName;
    QLocale locale = QLocale::system();
    std::optional<QTimeZone> timeZone;  // none: the system's
    // The facts sent as tags; none: HostFacts and the system zone's id.
    std::function<ShareTexts::HostFactValues()> hostFacts;
  };

  enum class Mode { list, create, created };

  ShareManagerSheet(AgentState& state, Services services, QWidget* parent = nullptr);
  ~ShareManagerSheet() override;

  QSize sizeHint() const override { return kIdealSize; }

  // ---- state ----
  Mode mode() const { return mode_; }
  const std::optional<CloudAPI::VurnShareInfo>& createdShare() const { return created_; }
  const std::vector<CloudAPI::VurnShareInfo>& shares() const { return shares_; }
  bool loading() const { return loading_; }
  const std::optional<QString>& errorText() const { return errorText_; }
  bool creating() const { return creating_; }
  // The form's values (tests and the form's widgets edit them; refreshForm() redraws).
  ShareTexts::ShareForm& form() { return form_; }
  void refreshForm();
  // The cloud client of this moment; none unless signed in with a token.
  std::optional<CloudAPI> api() const;
  // Whether the screen of the mode is shown (else the notice).
  bool available() const;
  // The notice's message while unavailable.
  QString unavailableMessage() const;

  // ---- operations ----
  void setMode(Mode mode);
  void reload();
  // Shows the list as a load returned it (what reload() does with its answer).
  void showShares(std::vector<CloudAPI::VurnShareInfo> shares);
  void revoke(const CloudAPI::VurnShareInfo& share);
  void create();
  // The web link of a share as shown, encoded and copied.
  QString webLink(const CloudAPI::VurnShareInfo& share) const;
  void copyLink(const CloudAPI::VurnShareInfo& share);
  // The expiry line of the created view.
  QString expiryLine(const CloudAPI::VurnShareInfo& share) const;

 signals:
  // A list load, revocation or creation finished (tests wait for it).
  void requestFinished();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuildContent();
  QWidget* buildList();
  QWidget* buildShareCard(const CloudAPI::VurnShareInfo& share);
  QWidget* buildForm();
  QWidget* buildCreated(const CloudAPI::VurnShareInfo& share);
  QWidget* buildNotice();
  void rebuildCustomTags();
  void stateChanged();
  Clock::TimePoint now() const;
  QString hostNameNow() const;

  AgentState& state_;
  Services services_;
  Mode mode_ = Mode::list;
  std::optional<CloudAPI::VurnShareInfo> created_;
  std::vector<CloudAPI::VurnShareInfo> shares_;
  bool loading_ = false;
  std::optional<QString> errorText_;
  ShareTexts::ShareForm form_;
  bool creating_ = false;
  bool shownOnce_ = false;
  // The host name fetched with the last request (none before the first).
  std::optional<QString> hostName_;

  QVBoxLayout* contentLayout_ = nullptr;
  QWidget* screen_ = nullptr;
  QString screenKey_;
  // Form widgets updated in place.
  QWidget* rentalBox_ = nullptr;
  QLabel* concurrentValue_ = nullptr;
  QWidget* concurrentStepper_ = nullptr;
  QLabel* maxHoursValue_ = nullptr;
  QVBoxLayout* customRows_ = nullptr;
  QPushButton* addTag_ = nullptr;
  QLabel* formError_ = nullptr;
  QPushButton* createButton_ = nullptr;
  QWidget* createSpinner_ = nullptr;
};
