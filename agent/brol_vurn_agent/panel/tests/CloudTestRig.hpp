#pragma once
// A fake cloud with its in-memory account model, and a panel rig whose state talks to it
// (signed in as "ada" when asked).
#include <nlohmann/json.hpp>

#include "PanelTestRig.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"

namespace panel_test {

struct CloudRig {
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model{cloud};
  PanelRig panel;

  explicit CloudRig(bool signedIn, std::optional<AgentLang> lang = std::nullopt) : panel(lang) {
    model.addAccount("ada", "correct horse", "ada@example.org");
    panel.rig->defaults->set("cfBase", QString::fromStdString(cloud.base_url()));
    if (signedIn) {
      panel.rig->defaults->set("cloudToken", QString::fromStdString(model.issueToken("ada")));
      panel.rig->defaults->set("cloudUsername", QStringLiteral("ada"));
    }
    panel.make();
  }
  AgentState& state() { return *panel.state; }
  // The JSON bodies sent to METHOD path, in order.
  std::vector<nlohmann::json> bodies(const std::string& method, const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : cloud.requests_to(path))
      if (r.method == method) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
  }
  bool idle() { return state_test::waitUntil([&] { return !state().cloudBusy(); }, std::chrono::seconds(20)); }
};

}  // namespace panel_test
