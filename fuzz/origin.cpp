// normalize_origin and the loopback address checks. Properties: an origin is in its own
// canonical form (reducing it again changes nothing) and names an allowed scheme.
#include "backend/loopback_client.h"
#include "support/home_origin.h"
#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view address(reinterpret_cast<char const*>(data), size);
    (void)backend::is_loopback_port_url(address, 8123);
    auto origin = support::normalize_origin(address);
    if (!origin)
        return 0;
    VERIFY(origin->starts_with("https://") || origin->starts_with("http://"));
    auto again = support::normalize_origin(*origin);
    VERIFY(again.has_value());
    VERIFY(*again == *origin);
    // Plain HTTP only for a loopback host; with an explicit port it is a loopback origin.
    if (origin->starts_with("http://"))
        VERIFY(support::is_loopback_http_origin(*origin) || *origin == "http://127.0.0.1"
            || *origin == "http://localhost" || *origin == "http://[::1]");
    return 0;
}
