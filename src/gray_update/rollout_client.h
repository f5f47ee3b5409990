#pragma once

#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The HTTP side of the rollout service: https only, no redirects, a time limit for connecting,
// for each wait on the peer and for the whole exchange, and a cap on what a reply may bring.
namespace gray_update {

struct RolloutLimits {
    std::chrono::milliseconds connect { 10000 };
    std::chrono::milliseconds read_stall { 30000 }; // each wait for more bytes, not the whole reply
    std::chrono::milliseconds check { 20000 };
    std::chrono::milliseconds report { 15000 };
    std::chrono::milliseconds leave { 15000 };
    std::chrono::milliseconds enroll { 20000 };
    std::chrono::milliseconds claim { 10000 };
    std::chrono::milliseconds download { 900000 };
    std::uint64_t reply_bytes = 131072;
    std::uint64_t package_bytes = 536870912;
};

struct RolloutOptions {
    std::string host = std::string(); // empty: the build's rollout host
    RolloutLimits limits = {};
    // Tests only: a certificate authority file trusted in place of the system's store, and libcurl's
    // "HOST:443:ADDRESS:PORT" so that the real host name is kept while a loopback peer answers.
    std::filesystem::path extra_ca_file = {};
    std::string connect_to = {};
};

// What the operations of one sequence share: where the service is, the limits and the
// application version they announce. Holds no device state; any thread.
class RolloutClient {
public:
    RolloutOptions const& options() const { return m_options; }
    std::string const& host() const { return m_options.host; }
    std::string const& app_version() const { return m_app_version; }
    // "https://<host>/api/desktop-rollout" + path
    std::string endpoint(std::string_view path) const;

private:
    friend Result<RolloutClient> build_rollout_client(RolloutOptions, std::string app_version);
    RolloutClient(RolloutOptions options, std::string app_version)
        : m_options(std::move(options))
        , m_app_version(std::move(app_version))
    {
    }

    RolloutOptions m_options;
    std::string m_app_version;
};

// Fails with the eligibility failure text when the HTTP library cannot be set up.
Result<RolloutClient> build_rollout_client(RolloutOptions, std::string app_version);

enum class BodyState {
    Complete,
    TooLarge, // announced or streamed past the limit; reading stopped there
    ReadFailed, // the peer or the time limit ended the body early
};

// The final reply of one exchange. The header lines are kept raw (without their line end), so a
// header that came twice is seen twice.
struct RolloutReply {
    long status = 0;
    std::vector<std::string> header_lines;
    std::string body;
    BodyState body_state = BodyState::Complete;
};

struct RolloutRequest {
    enum class Method { Post, Get } method = Method::Post;
    std::string url;
    std::optional<std::string> bearer_token = std::nullopt;
    std::optional<std::string> json_body = std::nullopt; // none: an empty body
    std::chrono::milliseconds whole_limit { 20000 };
    std::uint64_t body_limit = 131072;
    // Once the final reply's headers are in, with its status and announced length; false stops.
    std::function<bool(long status, std::optional<std::uint64_t> announced)> on_headers = {};
    // After each piece of the body, with the bytes received so far.
    std::function<void(std::uint64_t received)> on_body_progress = {};
};

// Sends one request and reads the reply. A failure before the reply's headers were complete
// (connection, TLS, a stall, the whole limit) is an error with the eligibility failure text;
// after that the reply is returned with its body state. Blocks up to `whole_limit`.
Result<RolloutReply> send_rollout_request(RolloutClient const&, RolloutRequest const&);

// The body of a reply that was read whole within the limit, or `failure`.
Result<std::string> read_rollout_reply(RolloutReply const&, std::string_view failure);

// Values of every header line named `name` (any letter case), with blanks at both ends removed.
std::vector<std::string> header_values(RolloutReply const&, std::string_view name);

}
