#pragma once
// The content of an SFTP browser window: a toolbar row (up, the path, the spinner, new
// folder, upload, refresh) over the entries of the shown directory, or, when connecting
// failed, the error with a retry button. Every command only calls the model.
//
// Main thread only.
#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "terminal/sftp/SftpBrowserModel.hpp"

class ElidedLabel;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;
class Spinner;

// The entries of the model as rows: the shown name, the icon and the size text.
class SftpItemListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr int kSizeTextRole = Qt::UserRole + 1;
  static constexpr int kIsDirectoryRole = Qt::UserRole + 2;

  explicit SftpItemListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  void setItems(const std::vector<brolvane_bootstrap::SftpItem>& items);
  const std::vector<brolvane_bootstrap::SftpItem>& items() const { return items_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // A file size in decimal units ("70 kB"); empty for a negative size.
  static QString sizeText(int64_t size);

 private:
  std::vector<brolvane_bootstrap::SftpItem> items_;
};

class SftpBrowserView : public QWidget {
  Q_OBJECT
 public:
  explicit SftpBrowserView(std::shared_ptr<SftpBrowserModel> model, QWidget* parent = nullptr);
  ~SftpBrowserView() override;

  const std::shared_ptr<SftpBrowserModel>& model() const { return model_; }
  QString newFolder() const;
  bool showingNewFolder() const;
  void setShowingNewFolder(bool shown);

  // The context menu of one entry (the caller owns it).
  QMenu* contextMenu(const brolvane_bootstrap::SftpItem& item, QWidget* parent);

  QToolButton* upButton() const { return up_; }
  ElidedLabel* pathLabel() const { return path_; }
  Spinner* spinner() const { return spinner_; }
  QToolButton* newFolderButton() const { return newFolderButton_; }
  QToolButton* uploadButton() const { return upload_; }
  QToolButton* refreshButton() const { return refresh_; }
  QListView* list() const { return list_; }
  SftpItemListModel* rows() const { return rows_; }
  QLabel* overlay() const { return overlay_; }
  QWidget* errorPane() const { return errorPane_; }
  QLabel* errorText() const { return errorText_; }
  QPushButton* retryButton() const { return retry_; }
  QFrame* popover() const { return popover_; }
  QLineEdit* folderNameField() const { return folderName_; }
  QPushButton* createButton() const { return create_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void placeOverlay();
  void create();

  std::shared_ptr<SftpBrowserModel> model_;
  bool started_ = false;
  QToolButton* up_ = nullptr;
  ElidedLabel* path_ = nullptr;
  Spinner* spinner_ = nullptr;
  QToolButton* newFolderButton_ = nullptr;
  QToolButton* upload_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QListView* list_ = nullptr;
  SftpItemListModel* rows_ = nullptr;
  QLabel* overlay_ = nullptr;
  QWidget* errorPane_ = nullptr;
  QLabel* errorText_ = nullptr;
  QPushButton* retry_ = nullptr;
  QFrame* popover_ = nullptr;
  QLineEdit* folderName_ = nullptr;
  QPushButton* create_ = nullptr;
};
