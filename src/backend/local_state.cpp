/*
 * Reads, writes and queries the local home's record in the configuration folder. Saves and updates
 * share one process-wide mutex, so a read-change-save in update_local_state cannot interleave with
 * another writer. Loading never fails: a missing or invalid file falls back to a record derived
 * from whether the data folder has a home folder. The two predicates at the end judge a record
 * without touching the disk.
 */
#include "backend/local_state.h"

#include "backend/record_fields.h"
#include "support/home_origin.h"
#include "support/json.h"

#include <limits>
#include <mutex>

namespace backend {

namespace {

std::mutex& local_state_lock()
{
    // A function-local static is initialised once, thread-safely, on first use, so every caller
    // shares the same mutex.
    static std::mutex lock;
    return lock;
}

std::filesystem::path record_path(std::filesystem::path const& config_dir)
{
    return config_dir / std::string(local_state_file_name);
}

LocalState fallback_record(std::filesystem::path const& data_dir)
{
    std::error_code error;
    // The error_code overload makes a failed check count as no home instead of throwing.
    bool has_home = std::filesystem::is_directory(data_dir / "home", error);
    LocalState state;
    state.installed = has_home;
    state.run = has_home;
    return state;
}

LocalState load_unlocked(std::filesystem::path const& config_dir, std::filesystem::path const& data_dir)
{
    auto text = read_record_file(record_path(config_dir));
    if (!text)
        return fallback_record(data_dir);
    auto state = parse_local_state(*text);
    return state ? *state : fallback_record(data_dir);
}

Result<void> save_unlocked(std::filesystem::path const& config_dir, LocalState const& state)
{
    return write_record_file(record_path(config_dir), render_local_state(state));
}

}

std::optional<LocalState> parse_local_state(std::string_view text)
{
    using namespace record_fields;
    auto parsed = support::parse_json_strict(text);
    if (parsed.is_error() || !parsed.value().is_object())
        return std::nullopt;
    auto const& object = parsed.value();
    LocalState state;
    // Read as 64 bits with a 65535 limit, so the narrowing cast below cannot truncate; for example
    // 8080 stays 8080.
    std::optional<std::uint64_t> reach_port;
    bool valid = read_bool(object, "installed", state.installed) && read_bool(object, "run", state.run)
        && read_bool(object, "held", state.held)
        && read_unsigned(object, "heldUntil", std::numeric_limits<std::uint64_t>::max(), state.held_until)
        && read_text(object, "url", state.url) && read_bool(object, "nightly", state.nightly)
        && read_text(object, "copyTo", state.copy_to) && read_text(object, "erased", state.erased)
        && read_text(object, "ownerName", state.owner_name) && read_text(object, "ownerEmail", state.owner_email)
        && read_text(object, "publicUrl", state.public_url)
        && read_unsigned(object, "reachPort", std::numeric_limits<std::uint16_t>::max(), reach_port);
    if (!valid)
        return std::nullopt;
    if (reach_port)
        state.reach_port = static_cast<std::uint16_t>(*reach_port);
    return state;
}

std::string render_local_state(LocalState const& state)
{
    using record_fields::text_or_null;
    nlohmann::ordered_json object;
    object["installed"] = state.installed;
    object["run"] = state.run;
    object["held"] = state.held;
    object["heldUntil"]
        = state.held_until ? nlohmann::ordered_json(*state.held_until) : nlohmann::ordered_json(nullptr);
    object["url"] = text_or_null(state.url);
    object["nightly"] = state.nightly;
    object["copyTo"] = text_or_null(state.copy_to);
    object["erased"] = text_or_null(state.erased);
    object["ownerName"] = text_or_null(state.owner_name);
    object["ownerEmail"] = text_or_null(state.owner_email);
    object["publicUrl"] = text_or_null(state.public_url);
    object["reachPort"]
        = state.reach_port ? nlohmann::ordered_json(*state.reach_port) : nlohmann::ordered_json(nullptr);
    // Indent of two spaces, non-ASCII written as is, and invalid UTF-8 replaced instead of
    // throwing during the dump.
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LocalState load_local_state(std::filesystem::path const& config_dir, std::filesystem::path const& data_dir)
{
    // Saves replace the file by a rename, so a plain read needs no lock.
    return load_unlocked(config_dir, data_dir);
}

Result<void> save_local_state(std::filesystem::path const& config_dir, LocalState const& state)
{
    std::lock_guard guard(local_state_lock());
    return save_unlocked(config_dir, state);
}

Result<LocalState> update_local_state(std::filesystem::path const& config_dir, std::filesystem::path const& data_dir,
    std::function<Result<Change>(LocalState&)> const& change)
{
    std::lock_guard guard(local_state_lock());
    auto state = load_unlocked(config_dir, data_dir);
    // An error from change returns before any save. When change answers anything other than
    // Change::Save, the record is returned with its in-memory edits but left unwritten.
    if (TRY(change(state)) == Change::Save)
        TRY(save_unlocked(config_dir, state));
    return state;
}

bool local_home_meant_to_run(LocalState const& state, std::uint64_t now_ms)
{
    // A hold with no heldUntil never ends. For example, with held true and heldUntil 1000, now_ms
    // 999 gives false and now_ms 1000 gives true, provided installed and run are set.
    bool const hold_over = !state.held || (state.held_until && now_ms >= *state.held_until);
    return state.installed && state.run && hold_over;
}

bool is_published_local_address(LocalState const& state, std::string_view address)
{
    if (!state.installed || !state.public_url)
        return false;
    // Both sides pass through normalize_origin, so only the normalised origins need to match.
    return support::normalize_origin(*state.public_url) == support::normalize_origin(address);
}

}
