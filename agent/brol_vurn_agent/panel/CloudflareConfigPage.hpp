#pragma once
// The own Cloudflare TURN key page: signed out, only the way to sign in; signed in, the
// configured key with its removal, or the fields of a new key. The fields start empty
// when the page opens, and the key state is asked of the cloud then; what the user types
// stays while the panel is hidden and shown again.
#include "panel/PageSupport.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class SecretField;
class ElidedLabel;

class CloudflareConfigPage : public PanelPart {
  Q_OBJECT
 public:
  static constexpr const char* kTurnDocsURL = "https://developers.cloudflare.com/realtime/turn/";

  CloudflareConfigPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
  void save();

  QLineEdit* keyIDField() const { return keyID_; }
  SecretField* tokenField() const { return token_; }

 private:
  void refresh();

  AgentState& state_;
  PanelServices services_;
  QWidget* signedOut_;
  QWidget* signedIn_;
  QWidget* configuredRow_;
  ElidedLabel* configured_;
  QPushButton* clear_;
  QWidget* keyFields_;
  QLineEdit* keyID_;
  SecretField* token_;
  QLabel* status_;
  QPushButton* save_;
};
