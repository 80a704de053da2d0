#pragma once
// The objects behind the SSH handles of the C interface.
#include <memory>

#include "ssh_bootstrap/auth_session.hpp"
#include "ssh_bootstrap/sftp.hpp"
#include "ssh_bootstrap/shell_session.hpp"

struct BrolvaneSshAuth {
  std::unique_ptr<ssh_bootstrap::shell::AuthSession> session;
};

struct BrolvaneShell {
  std::unique_ptr<ssh_bootstrap::shell::ShellSession> session;
};

struct BrolvaneSftp {
  std::unique_ptr<ssh_bootstrap::sftp::SftpSession> session;
};
