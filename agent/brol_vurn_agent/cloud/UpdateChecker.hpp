#pragma once
// Asks the update feed whether a newer version than this one exists. Each view that
// offers the check owns its own checker; check() starts one request (10 s) on a worker
// and the phase changes on the GUI thread when it ends. Nothing is downloaded.
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <variant>

#include "brolvane/common/http.hpp"

class UserDefaults;

namespace UpdatePhase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Available {
  QString version;
  QString url;
  bool operator==(const Available&) const = default;
};
struct Failed {
  QString reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace UpdatePhase

class UpdateChecker : public QObject {
  Q_OBJECT
 public:
  using Phase = std::variant<UpdatePhase::Available, UpdatePhase::Failed, UpdatePhase::Idle, UpdatePhase::Checking,
                             UpdatePhase::UpToDate>;

  static constexpr const char* kCurrentVersion = "0.9.0";
  static constexpr const char* kDefaultFeedURL = "https://api.brolvane.com/v1/vurn/agent/latest";

  // `defaults` holds "updateFeedURL" (none: the standard user defaults).
  explicit UpdateChecker(std::shared_ptr<UserDefaults> defaults = {}, QObject* parent = nullptr);
  ~UpdateChecker() override;

  const Phase& phase() const { return phase_; }
  // Starts a check; does nothing while one runs or when the feed address is unusable.
  void check();

  // Whether dotted version `a` is greater than `b`.
  static bool isNewer(const QString& a, const QString& b);
  // The phase a feed reply gives (status 0: not an HTTP reply).
  static Phase decide(long status, const std::string& body);

 signals:
  void changed();

 private:
  std::optional<QString> feedURL() const;
  void finish(Phase phase);

  struct Sink;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<Sink> sink_;  // the way back from the worker
  Phase phase_ = UpdatePhase::Idle{};
  brolvane::common::http::CancelToken cancel_;  // cancelled with the checker
};
