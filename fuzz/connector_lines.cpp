// The lines a connector child writes: the line reader (length limit, JSON), then every reader
// of a parsed line. Properties: what the readers accept is well formed.
#include "connector/connector_process.h"
#include "connector/credentials.h"
#include "connector/line_protocol.h"
#include "connector/registration.h"
#include "support/identifiers.h"
#include "support/line_reader.h"
#include "support/result.h"
#include "support/unique_fd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

constexpr char const* origin = "https://home.example.net";
constexpr char const* home_id = "0123456789abcdef0123456789abcdef";
constexpr char const* connector_id = "fedcba9876543210fedcba9876543210";

connector::Registration const& registration()
{
    static connector::Registration const made {
        .origin = origin,
        .home_instance_id = home_id,
        .connector_id = connector_id,
        .name = "fuzz",
        .paired_principal_id = "principal",
        .credential_epoch = "1",
        .trust_epoch = "1",
    };
    return made;
}

void check_line(nlohmann::json const& line)
{
    if (auto state = connector::parse_state_line(line, registration()))
        VERIFY(!state->empty());
    if (auto preview = connector::parse_preview_line(line, registration()))
        VERIFY(support::is_hex_id(preview->generation));
    if (auto identity = connector::check_identity_reply(line); !identity.is_error())
        VERIFY(support::is_hex_id(identity.value()));
    if (auto paired = connector::parse_pair_reply(line, origin, home_id, connector_id, "fuzz"); !paired.is_error()) {
        VERIFY(connector::is_valid_registration(paired.value().first));
        VERIFY(connector::is_valid_token(paired.value().second));
    }
    (void)connector::folder_settings_result(line);
    (void)connector::has_control_only_feature(line);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The reader takes a descriptor, as it does the child's output.
    UniqueFd fd(::memfd_create("connector-output", MFD_CLOEXEC));
    VERIFY(fd.is_valid());
    VERIFY(::write(fd.get(), data, size) == static_cast<ssize_t>(size));
    VERIFY(::lseek(fd.get(), 0, SEEK_SET) == 0);
    support::LineReader reader(fd.get(), connector::connector_line_limit);
    // As the output reader does: line after line until one does not read.
    while (auto line = connector::read_json_line(reader))
        check_line(*line);
    return 0;
}
