#pragma once
// Where stop requests go, shared by the POSIX and Windows ways of taking them.

#include <functional>

#include "platform/platform.h"

namespace veltra::platform::detail {

// Sets the handler (an empty one withdraws it). Waits for a call of the old handler that is
// running, so once this returns the old one is never running and never called again. True the
// first time a handler is set in this process: the caller then starts taking requests.
bool SetStopHandler(std::function<void(StopSignal)> handler);
// Calls the current handler; false when there is none (withdrawn).
bool CallStopHandler(StopSignal signal);

}  // namespace veltra::platform::detail
