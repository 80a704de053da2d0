#pragma once
// How a viewer reaches this machine: the pairing as a QR code and as text to copy, the
// choice between direct connection and relay, the advertised interface and the port,
// the renewal button, and the key controls under each code.
#include <QString>
#include <optional>

#include "panel/PanelPages.hpp"

class AgentState;
class KeyControls;
class QVBoxLayout;
class QrView;

class ScanConnectBlock : public PanelPart {
  Q_OBJECT
 public:
  ScanConnectBlock(PanelVariant variant, AgentState& state, const PanelServices& services, QWidget* parent = nullptr);

  void refresh();
  void panelAppeared() override;

  // The relay string of the key controls and the relay QR: the server-managed link while
  // the relay is offered, else the relay pairing.
  static std::optional<QString> relayPairing(const AgentState& state);
  int pairingMode() const { return pairingMode_; }
  int qrTab() const { return qrTab_; }
  // The QR images on screen with the strings they carry.
  std::vector<std::pair<QrView*, QString>> shownCodes() const { return codes_; }

 private:
  QString signature() const;
  void rebuild();
  QWidget* menuContent();
  QWidget* windowContent();
  QWidget* directPairingQR();
  QWidget* relayPairingQR();
  QWidget* serverLinkPendingPane();
  // In place of the relay's code while the host cannot reach its relay: that it is not
  // available, and why.
  QWidget* relayUnavailable();
  QWidget* qrAndText(const QString& pairing, const QString& hint);
  QWidget* qrPlaceholder();
  QWidget* notConfigured();
  QWidget* noCloudRelay();
  KeyControls* keyControls(const std::optional<QString>& pairing);

  PanelVariant variant_;
  AgentState& state_;
  PanelServices services_;
  QVBoxLayout* layout_;
  QWidget* body_ = nullptr;
  QString shown_;
  int pairingMode_ = 0;
  int qrTab_ = 1;
  std::vector<std::pair<QrView*, QString>> codes_;
};
