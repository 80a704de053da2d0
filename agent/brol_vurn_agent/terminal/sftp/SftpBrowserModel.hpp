#pragma once
// The state of one SFTP browser window: the shown remote directory (as directory names
// below the server's start directory), its entries in display order, and the running
// operations. Every remote path is built from those names, never from an absolute path.
//
// Main thread only. Each operation reports a failure only through error(); the object
// stays alive while one of its operations runs (hold it in a shared_ptr).
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "terminal/sftp/SftpClientInterface.hpp"

class SftpBrowserModel : public QObject, public std::enable_shared_from_this<SftpBrowserModel> {
  Q_OBJECT

 public:
  static constexpr int64_t kTimeoutSeconds = 30;
  static constexpr int64_t kBlockSize = 32768;
  // An upload reads its file this much at a time (a whole number of blocks).
  static constexpr int64_t kUploadChunk = 32 * kBlockSize;

  SftpBrowserModel(SyncHost host, std::shared_ptr<SftpBrowserServices> credentials,
                   std::shared_ptr<SftpFilePicker> picker);
  ~SftpBrowserModel() override;

  const std::vector<std::string>& components() const { return components_; }
  const std::vector<brolvane_bootstrap::SftpItem>& items() const { return items_; }
  // Some operation is running.
  bool loading() const { return running_ > 0; }
  bool connected() const { return connected_; }
  const std::optional<QString>& error() const { return error_; }
  const SyncHost& host() const { return host_; }

  // The window that panels and questions are modal over.
  void setWindow(QWidget* window) { window_ = window; }

  // Connects (asking first about a host key met for the first time) and lists the start
  // directory.
  void start();
  // Lists the shown directory again.
  void reload();
  // Enters a directory (shown once its listing arrived), or downloads a file.
  void open(const brolvane_bootstrap::SftpItem& item);
  // Shows the parent directory once its listing arrived; nothing at the start directory.
  void goUp();
  // Copies a remote file of the shown directory to a local file the user picks. The old
  // local file is replaced only when the whole copy succeeded.
  void download(const brolvane_bootstrap::SftpItem& item);
  // Copies local files the user picks into the shown directory.
  void upload();
  void makeDirectory(const std::string& name);
  void deleteItem(const brolvane_bootstrap::SftpItem& item);

  // "." for no names, else the names joined with "/".
  static std::string queryPath(const std::vector<std::string>& components);
  // `name` inside the directory of `components`.
  static std::string childPath(const std::vector<std::string>& components, const std::string& name);
  // A remote name as shown: control characters as visible symbols, bytes that are not
  // UTF-8 as replacement characters.
  static QString displayName(const std::string& name);
  // The preset of the save panel for a remote name: its last path component without NUL
  // characters, never "." or "..".
  static QString saveName(const std::string& name);
  // The entries in display order: "", "." and ".." dropped, directories first, then by
  // name in the current locale's collation ignoring case; equal names keep their order.
  static std::vector<brolvane_bootstrap::SftpItem> arranged(std::vector<brolvane_bootstrap::SftpItem> entries);

 signals:
  void changed();

 private:
  struct Prepared;
  struct Download;
  struct Upload;

  void begin();
  void end();
  void fail(const QString& description);
  void failWith(const brolvane_bootstrap::SshBootstrapError& error);
  // The same, but a refusal for want of permission says what was refused: `refusedKey`
  // with `name` in it.
  void failWith(const brolvane_bootstrap::SshBootstrapError& error, const char* refusedKey, const QString& name);
  void prepared(std::shared_ptr<Prepared> p);
  void connect(std::shared_ptr<Prepared> p, std::optional<std::string> expectedFingerprint, bool storeKey);
  void list(std::vector<std::string> target);
  void downloadFrom(std::shared_ptr<Download> job);
  void readNext(std::shared_ptr<Download> job);
  // Takes the answer to a piece's read, on the thread that heard it; true when the next
  // piece is to be asked for, false when the download has ended (the main thread is told).
  bool takePiece(Download& job, SftpResult<std::vector<uint8_t>> bytes);
  void uploadNext(std::shared_ptr<Upload> job);
  void writeNext(std::shared_ptr<Upload> job);
  // A callback that runs `then` with the result on the main thread, holding the model.
  template <class T, class F>
  SftpDone<T> onMain(F then);

  std::vector<std::string> components_;
  std::vector<brolvane_bootstrap::SftpItem> items_;
  int running_ = 0;
  bool connected_ = false;
  std::optional<QString> error_;
  SyncHost host_;
  std::shared_ptr<SftpBrowserServices> credentials_;
  std::shared_ptr<SftpFilePicker> picker_;
  std::shared_ptr<ISftpClient> client_;
  QPointer<QWidget> window_;
};
