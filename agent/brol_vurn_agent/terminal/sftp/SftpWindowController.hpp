#pragma once
// Opens an SFTP browser window for a saved host: its own model, view and connection. The
// controller outlives its window; closing the window releases the view and the model
// (and with it the connection, once no operation holds it any more).
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "terminal/sftp/SftpClientInterface.hpp"

class SftpBrowserView;

class SftpWindowController : public QObject {
  Q_OBJECT
 public:
  // `picker` null: the panels of QFileDialog.
  explicit SftpWindowController(std::shared_ptr<SftpFilePicker> picker = nullptr, QObject* parent = nullptr);
  ~SftpWindowController() override;

  // Creates the model and the view, and opens the window; the view connects when it
  // comes on screen.
  void show(const SyncHost& host, std::shared_ptr<SftpBrowserServices> credentials);

  // The browser window while it is open.
  QWidget* window() const { return window_.data(); }
  SftpBrowserView* view() const;

  // "SFTP · " and the host's name, or its one-line address when it has no name.
  static QString windowTitle(const SyncHost& host);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void windowWillClose();

  std::shared_ptr<SftpFilePicker> picker_;
  QPointer<QWidget> window_;
};
