/*
 * Keeps one backup-copy problem as a two-key JSON file in the data folder: saving replaces it
 * atomically, clearing removes it, and backup_copy_problem reads it back only for the copyTo it
 * concerns. read_problem treats a file that is missing, unreadable, over the size limit, malformed
 * or shaped otherwise as no record.
 */
#include "local_home/backup_copy_problem.h"

#include "support/common_texts.h"
#include "support/json.h"
#include "support/private_storage.h"
#include "support/regular_file.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <system_error>

namespace local_home {

namespace {

namespace fs = std::filesystem;

// Two texts: a path and a sentence about it.
constexpr std::size_t problem_file_limit = 64 * 1024;

fs::path problem_path(fs::path const& data_dir)
{
    return data_dir / "backup-copy-problem.json";
}

std::optional<BackupCopyProblem> read_problem(fs::path const& data_dir)
{
    auto bytes = support::read_regular_file(problem_path(data_dir), problem_file_limit);
    if (bytes.is_error())
        return std::nullopt;
    auto parsed = support::parse_json_strict(bytes.value());
    if (parsed.is_error())
        return std::nullopt;
    auto const& object = parsed.value();
    // Exactly the two keys save writes: an extra or a missing key makes the record none.
    if (!object.is_object() || object.size() != 2)
        return std::nullopt;
    auto copy_to = object.find("copyTo");
    auto text = object.find("problem");
    if (copy_to == object.end() || !copy_to->is_string() || text == object.end() || !text->is_string())
        return std::nullopt;
    return BackupCopyProblem { copy_to->get<std::string>(), text->get<std::string>() };
}

}

Result<void> save_backup_copy_problem(fs::path const& data_dir, BackupCopyProblem const& problem)
{
    auto const bytes = TRY(support::to_compact_json(nlohmann::json {
        { "copyTo", problem.copy_to },
        { "problem", problem.text },
    }));
    return support::write_private_atomic(problem_path(data_dir), bytes);
}

Result<void> clear_backup_copy_problem(fs::path const& data_dir)
{
    auto const path = problem_path(data_dir);
    std::error_code error;
    // remove answers false with no error when the file is absent, which counts as success.
    if (!fs::remove(path, error) && error)
        return Error::make(ErrorCode::Io, std::string(support::texts::file_unwritable),
            "remove " + path.string() + ": " + error.message());
    return {};
}

std::optional<std::string> backup_copy_problem(fs::path const& data_dir, std::optional<std::string> const& copy_to)
{
    if (!copy_to)
        return std::nullopt;
    auto problem = read_problem(data_dir);
    // A problem recorded for /mnt/a is hidden once copyTo is /mnt/b, so a changed folder drops the
    // old text without the file being cleared.
    if (!problem || problem->copy_to != *copy_to)
        return std::nullopt;
    return problem->text;
}

}
