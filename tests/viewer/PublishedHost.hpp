#pragma once
// A desktop of the account as the application runs and publishes it: the host state
// (AgentState) with its real runtime and media serving one X display (capture and XTest
// input), signed in to an account of the fake cloud, started as the service switch starts
// it, and so published by its own publishToCloud(): whatever entry the account's
// "vurn_hosts" document gets is the one the application writes.
//
// It runs in the test process on the Qt event loop: the test's waits must run the loop
// (waitWithEvents). Its settings, data and machine id live in the process's HOME and XDG
// folders (a state_test::TempHome made before any thread starts).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_cloud {
class CloudApiModel;
}

class PublishedHost {
 public:
  struct Settings {
    std::string display;  // the X display served (":N")
    std::string cloudBase;
    std::string username;
    std::string token;  // the account's bearer token
    std::string name = "e2e-desk";
    std::string machineId = "0123456789abcdef0123456789abcdef";  // not this machine's
    // What its direct pairing names (the listen port is its own).
    std::string advertiseHost = "127.0.0.1";
    // Off: the token in every pairing. On (the application's default): a generated
    // connection key that no pairing carries.
    bool separateKey = false;
    bool offerRelay = true;
    // Each viewer waits until the host's user allows it (answerApproval()).
    bool requireApproval = false;
    // A self-hosted stream relay (base URL and shared secret).
    std::optional<std::string> relayURL;
    std::optional<std::string> relaySecret;
  };

  explicit PublishedHost(Settings settings);
  ~PublishedHost();
  PublishedHost(const PublishedHost&) = delete;
  PublishedHost& operator=(const PublishedHost&) = delete;

  // Starts the service; an error text when it is not listening.
  std::optional<std::string> start();

  // The entry under its id in the account's document, or none yet.
  std::optional<nlohmann::json> entry(const fake_cloud::CloudApiModel& model) const;
  // The upper-case id it is published under.
  std::string id() const;
  // The generated connection key (separate key only).
  std::optional<std::string> connectionKey() const;
  // The rooms of its cloud and relay pairings: its certificate's fingerprint.
  std::string room() const;
  // Whether a viewer's session is up.
  bool viewerConnected() const;
  // The questions to the host's user to allow a viewer, so far; answers the oldest open
  // one (true: allow, false: deny).
  size_t approvalQuestions() const;
  void answerApproval(bool allow);
  // Stops the service: the desktop has gone away, its entry stays in the account.
  void stop();
  // The host's log lines so far.
  std::string log() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the Qt event loop until `done` holds or `limit` passes.
bool waitWithEvents(const std::function<bool()>& done, std::chrono::milliseconds limit);
