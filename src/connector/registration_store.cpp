/*
 * Finds, loads and saves the connector's registrations.json under the state lock.
 * load_registrations reads the file once per process through read_or_create, which makes the
 * private folder and, when the file is missing, a fresh configuration that is saved before it is
 * adopted. The two editing calls copy the configuration, change the copy, save it and only then
 * replace the caller's value.
 */
#include "connector/registration_store.h"

#include "connector/texts.h"
#include "support/fd_io.h"
#include "support/identifiers.h"
#include "support/private_storage.h"
#include "support/regular_file.h"
#include "support/storage_texts.h"
#include "support/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace connector {

namespace {

constexpr char const* registrations_file = "registrations.json";

enum class ReadOutcome { Read, Missing, Failed, TooLong };

// Reads at most one byte past the limit, so a huge file costs no more than that.
ReadOutcome read_limited(std::filesystem::path const& path, std::string& bytes)
{
    // Never waits: a FIFO in the file's place fails like any other unreadable file.
    auto read = support::read_regular_file(path, max_registrations_file_bytes, support::FinalLink::Follow);
    // Error codes map to outcomes: NotFound means the file is missing and will be created,
    // InvalidData from the reader is treated as a file over max_registrations_file_bytes, and
    // anything else is an unreadable file.
    if (read.is_error()) {
        switch (read.error().code) {
        case ErrorCode::NotFound:
            return ReadOutcome::Missing;
        case ErrorCode::InvalidData:
            return ReadOutcome::TooLong;
        default:
            return ReadOutcome::Failed;
        }
    }
    bytes = read.release_value();
    return ReadOutcome::Read;
}

Result<Configuration> read_or_create(std::filesystem::path const& dir)
{
    // The private folder is ensured before reading, so a missing folder leads to a missing file
    // rather than a read failure.
    TRY(support::ensure_private_dir(dir));
    std::string bytes;
    switch (read_limited(dir / registrations_file, bytes)) {
    case ReadOutcome::Missing: {
        auto id = support::new_connector_id();
        if (id.is_error())
            return Error::make(
                ErrorCode::Failed, std::string(support::texts::identifier_unavailable), id.error().detail);
        Configuration configuration {
            .installation_id = id.release_value(), .registrations = {}, .auto_pair_blocked = {}
        };
        // Saved before it is returned: if the write fails the new identifier is never adopted and
        // the next load starts again from scratch.
        TRY(save_registrations(dir, configuration));
        return configuration;
    }
    case ReadOutcome::Failed:
        return Error::make(
            ErrorCode::Io, std::string(texts::registrations_unreadable), "read " + (dir / registrations_file).string());
    case ReadOutcome::TooLong:
        return Error::make(ErrorCode::InvalidData, std::string(texts::registrations_too_long));
    case ReadOutcome::Read:
        break;
    }
    // Parsed, then checked; a damaged or invalid file comes back as an error and is left on disk
    // untouched.
    auto configuration = TRY(parse_configuration(bytes));
    TRY(check_configuration(configuration));
    return configuration;
}

}

Result<std::filesystem::path> connections_dir(
    std::string_view identifier, Result<std::filesystem::path> const& config_dir)
{
    // The channel is checked before the folder, so a wrong identifier is refused even when the
    // folder is unknown.
    if (identifier != development_identifier)
        return Error::make(ErrorCode::Refused, std::string(texts::wrong_channel), std::string(identifier));
    if (config_dir.is_error())
        return Error::make(ErrorCode::NotFound, std::string(texts::config_dir_unknown), config_dir.error().detail);
    return config_dir.value() / "computer-connections";
}

Result<void> load_registrations(ConnectorManager& manager, std::filesystem::path const& dir)
{
    auto loaded = manager.state().with([&](ConnectorState& state) -> Result<void> {
        // Already loaded: the call returns without touching the disk.
        if (state.configuration)
            return {};
        // TRY returns before the assignment on failure, so state.configuration stays empty and a
        // later call tries again.
        state.configuration = TRY(read_or_create(dir));
        return {};
    });
    // An error from with() itself, the lock being poisoned, is reported as busy; a read failure
    // comes back through the inner result.
    if (loaded.is_error())
        return Error::make(ErrorCode::Busy, std::string(texts::config_busy), "state lock poisoned");
    return loaded.release_value();
}

Result<void> save_registrations(std::filesystem::path const& dir, Configuration const& configuration)
{
    auto bytes = TRY(serialize_configuration(configuration));
    return support::write_private_atomic(dir / registrations_file, bytes);
}

Result<void> record_auto_pair_block(std::filesystem::path const& dir, Configuration& configuration,
    std::string_view home_instance_id, std::string_view reason)
{
    auto unavailable = Error::make(ErrorCode::Refused, std::string(texts::auto_pair_block_unavailable));
    if (!support::is_hex_id(home_instance_id) || !is_auto_pair_block_reason(reason))
        return unavailable;
    std::string key(home_instance_id);
    // At 256 blocks a new home is refused, but a home already blocked may still have its reason
    // replaced.
    if (configuration.auto_pair_blocked.size() >= max_auto_pair_blocks
        && !configuration.auto_pair_blocked.contains(key))
        return unavailable;
    auto copy = configuration;
    copy.auto_pair_blocked[key] = std::string(reason);
    TRY(save_registrations(dir, copy));
    configuration = std::move(copy);
    return {};
}

Result<Registration> disable_registration(
    std::filesystem::path const& dir, Configuration& configuration, std::string_view home_instance_id)
{
    auto copy = configuration;
    Registration* found = nullptr;
    // The pointer aims into copy.registrations, which is not resized before the save, so it stays
    // valid.
    for (auto& registration : copy.registrations) {
        if (registration.home_instance_id == home_instance_id)
            found = &registration;
    }
    if (!found)
        return Error::make(ErrorCode::NotFound, std::string(texts::no_such_registration));
    found->enabled = false;
    // The disabled registration is copied before the save and returned only when the save
    // succeeded.
    auto disabled = *found;
    TRY(save_registrations(dir, copy));
    configuration = std::move(copy);
    return disabled;
}

}
