#pragma once
// Services of the demo states: every permission granted, questions never answered, a
// clipboard in memory and a clock that stands still until a demo moves it.
#include <QString>
#include <chrono>
#include <functional>

#include "host/Clock.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "ui/Alerts.hpp"

class DemoPermissions final : public AccessPermissions {
 public:
  bool screenCaptureGranted() override { return true; }
  bool inputInjectionGranted() override { return true; }
};

class DemoAlerts final : public Alerts {
 public:
  void ask(const Question&, std::function<void(int)>) override {}
};

class DemoClipboard final : public Clipboard {
 public:
  void setText(const QString& t) override { text_ = t; }
  QString text() const override { return text_; }

 private:
  QString text_;
};

class DemoClock final : public Clock {
 public:
  TimePoint now() const override { return t; }
  TimePoint t = TimePoint(std::chrono::seconds(1'760'000'000));
};
