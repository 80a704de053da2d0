#pragma once
// The terminal client inside the application: at start the application registers one
// factory with the state's tab list. It shares the state's host, script and forwarding
// stores and its credential lookup, keeps the one terminal settings object (read from
// `defaults`), and serves SFTP windows with the keychain login, the first-contact
// question and the host store.
#include <memory>

class AgentState;
class TerminalClientFactory;
class UserDefaults;

std::shared_ptr<TerminalClientFactory> registerTerminalClient(AgentState& state, std::shared_ptr<UserDefaults> defaults);
