#pragma once
// The self-hosted relay page: address, certificate fingerprint, WebSocket address and
// shared secret of the user's own relay, loaded from the settings when the page opens
// (what the user types stays while the panel is hidden and shown again) and saved
// together.
#include "panel/PageSupport.hpp"
#include "ui/TextKey.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class SecretField;

class RelayConfigPage : public PanelPart {
  Q_OBJECT
 public:
  // The example relay address of the WebSocket field's placeholder.
  static constexpr const char* kWebsocketPlaceholderKey = textKey("WSS/HTTPS 地址  https://relay.example.com");

  RelayConfigPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);

  // 43 characters drawn uniformly from 0-9, A-Z, a-z by the system's secure random source.
  static QString generatedRelaySecret();
  // Whether the WebSocket field names a scheme the host cannot reach its relay with:
  // "wss://", "ws://", "https://" and "http://" are used, and a text without a scheme is
  // taken as host[:port] behind "ws://".
  static bool websocketSchemeUnusable(const QString& url);

  QLineEdit* addrField() const { return addr_; }
  QLineEdit* fingerprintField() const { return fp_; }
  QLineEdit* websocketField() const { return ws_; }
  SecretField* secretField() const { return secret_; }

 private:
  AgentState& state_;
  QLineEdit* addr_;
  QLineEdit* fp_;
  QLineEdit* ws_;
  QLabel* wsSchemeNote_;
  SecretField* secret_;
};
