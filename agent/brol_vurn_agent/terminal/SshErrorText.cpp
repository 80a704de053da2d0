#include "terminal/SshErrorText.hpp"

#include <string_view>
#include <type_traits>

#include "ui/Localization.hpp"

namespace se = brolvane_bootstrap::ssh_bootstrap_error;

QString sshErrorText(const brolvane_bootstrap::SshBootstrapError& error) {
  return std::visit(
      [](const auto& e) -> QString {
        using E = std::decay_t<decltype(e)>;
        auto detail = [](const char* key, const auto& carrying) { return Lf(key, QString::fromStdString(carrying.message)); };
        if constexpr (std::is_same_v<E, se::authenticationFailed>) return L("服务器拒绝了登录：用户名、密码或密钥不正确。");
        else if constexpr (std::is_same_v<E, se::timeout>) return L("服务器在限定时间内没有响应。");
        else if constexpr (std::is_same_v<E, se::connectionFailed>) return detail("无法连接到服务器（%@）", e);
        else if constexpr (std::is_same_v<E, se::execFailed>) return detail("服务器无法运行命令（%@）", e);
        else if constexpr (std::is_same_v<E, se::keyLoadFailed>) return detail("无法读取私钥（%@）", e);
        else if constexpr (std::is_same_v<E, se::moshConnect>) return detail("无法启动 mosh 会话（%@）", e);
        else if constexpr (std::is_same_v<E, se::runtime>) return detail("服务器报告了错误（%@）", e);
        else if constexpr (std::is_same_v<E, se::hostKeyMismatch>) return detail("主机密钥未被接受（%@）", e);
        else if constexpr (std::is_same_v<E, se::etRegisterFailed>) return detail("无法在服务器上登记 Eternal Terminal 会话（%@）", e);
        else if constexpr (std::is_same_v<E, se::etConnectFailed>) return detail("无法连接 Eternal Terminal 会话（%@）", e);
        else return detail("发生未知错误（%@）", e);
      },
      error);
}

QString keyChosenElsewhereText() {
  return L("此主机的私钥文件是在另一台电脑上选择的，本机没有这个私钥：请在主机编辑器中选择本机的私钥文件。");
}

QString keyCopyProblemText(KeyFileCopies::Problem problem, const QString& folder) {
  switch (problem) {
    case KeyFileCopies::Problem::none: break;
    case KeyFileCopies::Problem::keychainUnreadable:
      return L("无法从钥匙串读取此主机的私钥（钥匙串没有解锁或拒绝了访问），本次连接不使用这个私钥。");
    case KeyFileCopies::Problem::noPrivateFolder:
      return Lf("无法为此主机的私钥建立只有你能访问的文件夹（%@），本次连接不使用这个私钥。",
                folder.isEmpty() ? QStringLiteral("$XDG_RUNTIME_DIR, $XDG_CACHE_HOME") : folder);
  }
  return QString();
}

QString sshErrorText(const brolvane_bootstrap::SshBootstrapError& error, MissingKey missing) {
  QString text = sshErrorText(error);
  if (!std::holds_alternative<se::authenticationFailed>(error)) return text;
  switch (missing) {
    case MissingKey::none: break;
    case MissingKey::chosenElsewhere: text += QLatin1Char('\n') + keyChosenElsewhereText(); break;
    case MissingKey::keychainUnreadable:
      text += QLatin1Char('\n') + L("无法从钥匙串读取此主机的私钥（钥匙串没有解锁或拒绝了访问），登录时没有使用这个私钥。");
      break;
  }
  return text;
}

QString sftpErrorText(const brolvane_bootstrap::SshBootstrapError& error, const char* refusedKey, const QString& name) {
  // The SFTP steps end their text with the status the server answered.
  constexpr std::string_view kDenied = " (SFTP status 3)";
  const auto* failed = std::get_if<se::execFailed>(&error);
  if (failed && failed->message.ends_with(kDenied)) return Lf(refusedKey, name);
  return sshErrorText(error);
}
