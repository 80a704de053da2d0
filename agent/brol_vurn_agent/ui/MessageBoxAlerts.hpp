#pragma once
// Questions as message boxes: application-modal, brought to the front, texts shown as
// plain text, the buttons in the documents' order with the first one the default (Return)
// and the last one answering Escape. The answer comes when the user clicks; the caller's
// event loop keeps running meanwhile.
#include "ui/Alerts.hpp"

class MessageBoxAlerts final : public Alerts {
 public:
  void ask(const Question& question, std::function<void(int button)> done) override;
};
