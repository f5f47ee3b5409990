#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace app {

// The address the live window is meant to show, and the loopback port when that is the local
// home: a shared handle to one record whose two fields change together. While that home does
// not run, the application's starting page stands in for it. Any thread.
class LiveAddress {
public:
    LiveAddress();

    void set_live_address(std::string address, std::uint16_t port);
    // "http://127.0.0.1:<port>" with that port.
    void set_live_home_address(std::uint16_t port);
    std::string get_live_address() const;
    std::uint16_t live_port() const;
    // True only for a URL without user name or password whose normalised origin is byte for
    // byte the stored (non-empty) address.
    bool matches_live_address(std::string_view url) const;

    // The application is loading the starting page in the live window; the window's navigation
    // takes that one load (take_starting_page) and lets it through, and no page's own. A new
    // address drops a load that never reached the window.
    void expect_starting_page();
    bool take_starting_page();

private:
    struct Record {
        std::mutex mutex;
        std::string address;
        std::uint16_t port = 0;
        bool starting_page_expected = false;
    };
    std::shared_ptr<Record> m_record;
};

}
