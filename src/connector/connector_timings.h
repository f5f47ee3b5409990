#pragma once

#include "connector/keychain_settle.h"

#include <chrono>

namespace connector {

// The time limits of connector children and their keychain items; tests shorten them, the
// application keeps these.
struct ConnectorTimings {
    std::chrono::milliseconds stop_grace { 750 }; // end of input until the kill
    std::chrono::milliseconds stop_poll { 15 };
    std::chrono::milliseconds reply_wait { 30000 }; // a one-shot child's reply
    std::chrono::milliseconds revocation_wait { 2000 }; // a child's end after the confirmation
    std::chrono::milliseconds supervisor_wake { 1000 }; // a silent child is looked at this often
    std::chrono::milliseconds preview_lifetime { 300000 }; // a pairing preview waits this long for its confirmation
    KeychainSettle keychain_settle {}; // a new credential's item is looked at again this long when its save timed out
};

}
