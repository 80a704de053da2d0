#pragma once
// The self-deployed proxy page: the two ways to bring a relay of one's own.
#include "panel/PageSupport.hpp"

class SelfProxyPage : public PanelPart {
  Q_OBJECT
 public:
  SelfProxyPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
};
