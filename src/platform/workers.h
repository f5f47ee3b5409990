#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The application's own threads that each run one job to its end (the connect flow, a move, a
// tailnet check, a republication, a hold that ends, the connectors' start-up pass). The platform
// owns the set: the application waits for it at exit, once what the workers wait on has stopped,
// and tests wait until the ones they started are done. Any thread.
class Workers {
public:
    Workers();
    Workers(Workers const&) = delete;
    Workers& operator=(Workers const&) = delete;

    // Runs `body` on a thread of its own named `name` (at most 15 bytes shown), which counts as
    // running until `body` returns.
    void start(std::string name, std::function<void()> body);

    // Workers of that name still running; without a name, all of them.
    int running(std::string_view name) const;
    int running() const;

    // Waits at most `limit` for every worker to end; answers whether none runs. A worker still
    // running afterwards keeps only the bookkeeping alive, not this object.
    bool wait_for_all(std::chrono::milliseconds limit) const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}
