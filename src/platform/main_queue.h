#pragma once

#include <functional>

namespace platform {

// The queue of work for the main thread. Any thread may post; tasks run on the main thread in
// the order posted. Once the queue is closed (the loop has ended) posted tasks are destroyed
// without running, on the posting thread.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> task) = 0;
};

}
