#pragma once
// An owner check for tests and demos: answers every question with a fixed outcome,
// at once or when the test says so, and counts the questions.
#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

#include "platform/owner/OwnerCheck.hpp"

class FakeOwnerCheck final : public OwnerCheck {
 public:
  explicit FakeOwnerCheck(Outcome outcome = Outcome::allowed, bool immediate = true)
      : outcome_(outcome), immediate_(immediate) {}

  void setOutcome(Outcome outcome) { outcome_ = outcome; }
  // Answers now (immediate) or keeps the questions until answerPending().
  void setImmediate(bool immediate) { immediate_ = immediate; }

  bool available() const override { return outcome_ != Outcome::unavailable; }
  void verify(const QString& reason, std::function<void(Outcome)> done) override {
    reasons_.append(reason);
    if (immediate_) {
      done(outcome_);
    } else {
      pending_.push_back(std::move(done));
    }
  }
  // Answers every kept question with the current outcome.
  void answerPending() {
    auto pending = std::exchange(pending_, {});
    for (auto& done : pending) done(outcome_);
  }

  int questions() const { return static_cast<int>(reasons_.size()); }
  const QStringList& reasons() const { return reasons_; }

 private:
  Outcome outcome_;
  bool immediate_;
  QStringList reasons_;
  std::vector<std::function<void(Outcome)>> pending_;
};
