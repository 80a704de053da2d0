#pragma once
// The per-user settings store ("user defaults"): a QSettings file in the project's JSON
// format (JsonSettingsFormat.hpp), written through at every change.
//
// - Standard place: $XDG_CONFIG_HOME/brol-vurn/brol-vurn.json. The folder is made 0700,
//   the file 0600 before its first write (it holds tokens and keys).
// - A file that is not valid JSON is kept aside as "<name>.corrupt" (logged once) and the
//   store starts empty, so a hand-edit gone wrong loses nothing.
// - Reads never fail: a missing key or a value of another type gives what the read's
//   comment says. Writes are synced to the file at once; a failed sync is logged.
// - Values are never logged: the store holds secrets.
//
// Main thread only.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class QSettings;

class UserDefaults {
 public:
  using Log = std::function<void(const QString&)>;

  // Opens the store in `filePath`, creating its folder (0700) and the file (0600) when
  // missing. `log` receives the store's own complaints (none: standard error).
  static std::shared_ptr<UserDefaults> open(const QString& filePath, Log log = {});
  // $XDG_CONFIG_HOME/brol-vurn/brol-vurn.json ($HOME/.config when the variable is unset).
  static QString standardPath();
  // The process's store at standardPath(), opened on first use; setStandard replaces it
  // (the application at start, tests).
  static std::shared_ptr<UserDefaults> standard();
  static void setStandard(std::shared_ptr<UserDefaults> defaults);

  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  QString filePath() const;

  bool contains(const QString& key) const;
  // The stored value as it is; invalid when absent.
  QVariant object(const QString& key) const;

  // Plain Boolean read: absent gives false, anything else QVariant::toBool() (numbers
  // other than 0, texts other than "", "0" and "false" are true).
  bool boolValue(const QString& key) const;
  // A stored Boolean, else none (a text "true" or a number is not a Boolean).
  std::optional<bool> boolObject(const QString& key) const;
  // Plain integer read: absent or not convertible gives 0 (numbers are truncated, texts
  // of digits are read).
  qint64 integer(const QString& key) const;
  // A stored text, else none.
  std::optional<QString> string(const QString& key) const;
  // A stored list whose elements are all texts (the empty list included), else none.
  std::optional<QStringList> stringList(const QString& key) const;

  // Stores and syncs; an invalid QVariant stores JSON null.
  void set(const QString& key, const QVariant& value);
  void remove(const QString& key);

 private:
  UserDefaults() = default;
  void sync();

  std::unique_ptr<QSettings> settings_;
  Log log_;
};
