#include "platform/stop_route.h"

#include <mutex>

namespace veltra::platform::detail {
namespace {

struct Route {
    std::mutex mutex;      // guards handler and installed
    std::mutex callMutex;  // held while the handler runs
    std::function<void(StopSignal)> handler;
    bool installed = false;
};

// Never destroyed: the thread that takes the requests may call in while the process exits and
// its static objects go away.
Route& TheRoute() {
    static Route* route = new Route;
    return *route;
}

}  // namespace

bool SetStopHandler(std::function<void(StopSignal)> handler) {
    auto& route = TheRoute();
    std::function<void(StopSignal)> old;
    bool first = false;
    {
        std::scoped_lock lock(route.callMutex, route.mutex);
        old = std::exchange(route.handler, std::move(handler));
        first = !route.installed;
        route.installed = true;
    }
    return first;  // `old` (and what it holds) goes here, outside the locks
}

bool CallStopHandler(StopSignal signal) {
    auto& route = TheRoute();
    std::lock_guard call(route.callMutex);
    std::function<void(StopSignal)> handler;
    {
        std::lock_guard lock(route.mutex);
        handler = route.handler;
    }
    if (!handler) return false;
    handler(signal);
    return true;
}

}  // namespace veltra::platform::detail
