// The readers of the local home's replies to the loopback client: the status line, the body
// after the blank line, the JSON exchange's checks and the readers of reply bodies. Properties:
// the body is exactly what follows the first blank line; the JSON exchange never answers a
// redirect; the ids taken from a body have the checked form.
#include "backend/api_requests.h"
#include "backend/loopback_client.h"
#include "support/json.h"
#include "support/json_string_field.h"
#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view reply(reinterpret_cast<char const*>(data), size);
    auto parsed = backend::parse_http_reply(reply);
    if (parsed) {
        auto blank = reply.find("\r\n\r\n");
        VERIFY(parsed->body == (blank == std::string_view::npos ? std::string_view {} : reply.substr(blank + 4)));
    }

    auto plain = backend::read_http_reply(reply);
    if (!plain.is_error()) {
        VERIFY(parsed && plain.value().status == parsed->status);
        (void)support::json_string_field(plain.value().body, "code");
        if (auto body = support::parse_json_bounded(plain.value().body); !body.is_error() && body.value().is_object()) {
            if (auto requests = body.value().find("requests"); requests != body.value().end()) {
                for (auto const& id : backend::collect_request_ids(*requests))
                    VERIFY(id.size() >= 20 && id.size() <= 200);
            }
        }
    }

    auto exchanged = backend::read_json_reply(reply);
    if (!exchanged.is_error()) {
        VERIFY(!plain.is_error());
        VERIFY(exchanged.value().status < 300 || exchanged.value().status > 399);
    }
    return 0;
}
