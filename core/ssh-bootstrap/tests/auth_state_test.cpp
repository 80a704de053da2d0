// Method names and the listing order, without any peer.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "ssh_bootstrap/auth_session.hpp"
#include "ssh_bootstrap/sftp.hpp"

using namespace ssh_bootstrap;

TEST(MethodNamesTest, OpenSshOrderAndOnlyKnownNames) {
  EXPECT_EQ(shell::method_names(0), std::vector<std::string>{});
  EXPECT_EQ(shell::method_names(SSH_AUTH_METHOD_INTERACTIVE | SSH_AUTH_METHOD_PUBLICKEY),
            (std::vector<std::string>{"publickey", "keyboard-interactive"}));
  EXPECT_EQ(shell::method_names(SSH_AUTH_METHOD_HOSTBASED | SSH_AUTH_METHOD_INTERACTIVE | SSH_AUTH_METHOD_PASSWORD |
                                SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_GSSAPI_MIC),
            (std::vector<std::string>{"publickey", "password", "keyboard-interactive", "hostbased"}));
}

TEST(SortListingTest, DirectoriesFirstThenLowerCasedNames) {
  using sftp::DirEntry;
  std::vector<DirEntry> e = {{"b.txt", 1, false}, {"Apps", 0, true},  {".", 0, true},    {"a.txt", 2, false},
                             {"Zeta", 0, true},   {"..", 0, true},   {"B.md", 3, false}, {".profile", 4, false}};
  sftp::sort_listing(e);
  std::vector<std::string> names;
  for (const auto& x : e) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Apps", "Zeta", ".profile", "a.txt", "B.md", "b.txt"}));

  // Equal lower-cased names keep the server's order; non-ASCII letters fold too.
  std::vector<DirEntry> same = {{"readme", 0, false}, {"README", 0, false}, {"Äb", 0, false}, {"äa", 0, false}};
  sftp::sort_listing(same);
  EXPECT_EQ(same[0].name, "readme");
  EXPECT_EQ(same[1].name, "README");
  EXPECT_EQ(same[2].name, "äa");
  EXPECT_EQ(same[3].name, "Äb");
}
