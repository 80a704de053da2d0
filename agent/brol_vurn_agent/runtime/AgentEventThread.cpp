/*
 * Runs the polling loop between the agent runtime and the two receivers of its events. The thread
 * works only on what its lambda owns (the two shared flags, the core and the handlers), so it
 * never touches the AgentEventThread object.
 */
#include "runtime/AgentEventThread.hpp"

#include <pthread.h>
#include <vurn_agent.h>

#include <string>

std::unique_ptr<AgentEventThread> AgentEventThread::start(std::shared_ptr<AgentCore> core, Handlers handlers) {
  std::unique_ptr<AgentEventThread> self(new AgentEventThread());
  self->thread_ = std::thread([stop = self->stop_, finished = self->finished_, core = std::move(core),
                               handlers = std::move(handlers)]() mutable {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string("vurn.agent.events").substr(0, 15).c_str());
    while (!stop->load()) {
      char* text = vurn_agent_poll_event(core->handle(), static_cast<uint32_t>(kPollInterval.count()));
      if (!text) continue;
      // Copied so that the runtime's string can be freed before parsing, whatever the parse gives.
      std::string json(text);
      vurn_agent_free_string(text);
      auto event = AgentCore::parse(json);
      if (!event) continue;
      if (handlers.handle) handlers.handle(*event);
      // The event is moved away here, so this has to come after `handle`.
      if (auto state = handlers.state.lock()) state->post(std::move(*event));
    }
    if (handlers.loopEnded) handlers.loopEnded();
    // The handlers may hold the last references to the controller; they go before the core.
    handlers = {};
    core.reset();
    // Stored last, so that reading true means this thread's reference to the core is gone.
    finished->store(true);
  });
  return self;
}

void AgentEventThread::join() {
  // The check lets the destructor join again after an explicit join.
  if (thread_.joinable()) thread_.join();
}

AgentEventThread::~AgentEventThread() {
  requestStop();
  join();
}
