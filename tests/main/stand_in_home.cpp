#include "main/stand_in_home.h"

#include "support/test_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

StandInHome::StandInHome()
{
    auto pattern = (fs::temp_directory_path() / "parvel-home-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the buffer must be
    // writable and end in those six characters. No test can run without a root, so a failure
    // aborts.
    char* made = ::mkdtemp(pattern.data());
    if (!made)
        std::abort();
    m_root = made;
    forget_own_parvel_variables();
    fs::path stage = PARVEL_STAGE_DIR;
    fs::create_directories(runtime().parent_path());
    fs::create_directories(web());
    // copy_file with no options fails when the target exists; here the root was just made, so the
    // target is always absent.
    fs::copy_file(stage / "resources/runtime/lumaqcode-runtime", runtime());
    fs::copy(stage / "resources/web", web(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

StandInHome::~StandInHome()
{
    std::error_code ignored;
    // The error_code overload means a failed removal is dropped instead of being thrown from the
    // destructor.
    fs::remove_all(m_root, ignored);
}

void StandInHome::write_control(nlohmann::json const& control) const
{
    replace_file(runtime().parent_path() / "runtime-control.json", control.dump());
}

std::vector<nlohmann::json> StandInHome::transcript() const
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(runtime().parent_path() / "runtime-transcript.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, a malformed line parses to a discarded value and is skipped
        // instead of failing the read. A missing transcript file gives an empty list.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded())
            lines.push_back(std::move(value));
    }
    return lines;
}

std::vector<nlohmann::json> StandInHome::events(std::string const& kind) const
{
    std::vector<nlohmann::json> chosen;
    for (auto& line : transcript()) {
        // value() with an empty default makes lines without an "event" field match no non-empty
        // kind.
        if (line.value("event", "") == kind)
            chosen.push_back(line);
    }
    return chosen;
}

std::vector<std::string> StandInHome::requests() const
{
    std::vector<std::string> targets;
    for (auto& line : events("request"))
        targets.push_back(line.value("method", "") + " " + line.value("target", ""));
    return targets;
}

std::vector<std::string> StandInHome::violations() const
{
    std::vector<std::string> found;
    for (auto& line : events("violation"))
        found.push_back(line.value("what", ""));
    return found;
}

Result<backend::StartedHome> StandInHome::start(std::string const& owner_key) const
{
    backend::StartLocation location {
        .places = { .home_dir = data_dir() / "home", .ui_dir = web() },
        .log_file = data_dir() / "backend.log",
    };
    fs::create_directories(data_dir());
    backend::StartLimits limits;
    // A 20000 ms readiness limit polled every 50 ms allows up to about 400 checks before the start
    // is given up.
    limits.readiness = std::chrono::milliseconds(20000);
    limits.poll_interval = std::chrono::milliseconds(50);
    return backend::start_packaged_runtime(runtime(), std::nullopt, location, owner_key, "0.3.20", limits);
}

std::string test_owner_key()
{
    // "0123abcd" followed by 56 'a' characters, 64 in all.
    return std::string(64, 'a').replace(0, 8, "0123abcd");
}
