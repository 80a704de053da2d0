#pragma once
// The media side of a host agent on an X11 display: capture and H.264 per display, XTest
// input, clipboard sync and magnifier captures, all publishing into the given runtime.
#include <functional>
#include <memory>
#include <string>

#include "host/AgentCore.hpp"
#include "media/SessionController.hpp"

// `display`: ":N", or $DISPLAY when empty. A part that cannot be opened is left out (and
// said in `log`): without a display nothing is captured and no input is injected.
SessionController::Services x11SessionServices(const std::shared_ptr<AgentCore>& core, const std::string& display,
                                               std::function<void(const std::string&)> log);
