#pragma once
// The connection-key controls under a pairing ("需要密钥", the key box, the history and
// custom-key buttons) and the custom-key page.
#include <QString>
#include <optional>

#include "panel/PanelPages.hpp"

class AgentState;
class ConnectionKeyBox;
class QCheckBox;
class QPushButton;
class SecretField;


class KeyControls : public PanelPart {
  Q_OBJECT
 public:
  KeyControls(PanelVariant variant, const std::optional<QString>& pairing, AgentState& state,
              const PanelServices& services, QWidget* parent = nullptr);

  QCheckBox* requireKey() const { return requireKey_; }
  QCheckBox* approval() const { return approval_; }
  ConnectionKeyBox* keyBox() const { return keyBox_; }
  QPushButton* historyButton() const { return history_; }
  QPushButton* customButton() const { return custom_; }
  // Opens the custom-key page once the owner proved who they are.
  void openKeyConfig();

 private:
  AgentState& state_;
  PanelServices services_;
  QCheckBox* requireKey_;
  QCheckBox* approval_ = nullptr;
  ConnectionKeyBox* keyBox_ = nullptr;
  QPushButton* history_ = nullptr;
  QPushButton* custom_ = nullptr;
};

// The custom-key page: the stored key in a masked field, "取消" and "保存".
class KeyConfigPage : public PanelPart {
  Q_OBJECT
 public:
  KeyConfigPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
  SecretField* field() const { return field_; }
  void save();

 private:
  AgentState& state_;
  SecretField* field_;
};

// Renews a random key: stops and starts the agent while a renewal is still allowed.
void rotateConnectionKey(AgentState& state);
