#pragma once

#include "support/own_parvel_variables.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A private copy of the staged stand-in runtime in a resources layout of its own
// (<root>/resources/runtime/lumaqcode-runtime and <root>/resources/web/index.html), so that
// its control file and transcript belong to one test. The test's own PARVEL_ variables are
// forgotten, as the homes it starts would report them.
class RuntimeCopy {
public:
    explicit RuntimeCopy(std::filesystem::path const& root)
        : m_resources(root / "resources")
    {
        forget_own_parvel_variables();
        auto const staged = std::filesystem::path(PARVEL_STAGE_DIR) / "resources";
        std::filesystem::create_directories(m_resources / "runtime");
        std::filesystem::copy_file(staged / "runtime/lumaqcode-runtime", program());
        std::filesystem::create_directories(m_resources / "web");
        std::ofstream(m_resources / "web/index.html") << "<!doctype html><title>家</title>";
        set_control(nlohmann::json::object());
    }

    std::filesystem::path const& resources() const { return m_resources; }
    std::filesystem::path program() const { return m_resources / "runtime/lumaqcode-runtime"; }
    std::filesystem::path web() const { return m_resources / "web"; }
    std::filesystem::path side_dir() const { return m_resources / "runtime"; }

    // Any control file, even {}, also switches the transcript on.
    void set_control(nlohmann::json const& control, std::filesystem::path const& folder = {}) const
    {
        replace_file(
            folder.empty() ? side_dir() / "runtime-control.json" : folder / "runtime-control.json", control.dump());
    }

    static std::vector<nlohmann::json> read_transcript(std::filesystem::path const& folder)
    {
        std::vector<nlohmann::json> events;
        std::ifstream in(folder / "runtime-transcript.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded())
                events.push_back(std::move(event));
        }
        return events;
    }

    std::vector<nlohmann::json> transcript() const { return read_transcript(side_dir()); }

    // The events of one kind (and mode), once `ready` holds for them or 10 s have passed.
    static std::vector<nlohmann::json> events_in(std::filesystem::path const& folder, std::string const& kind,
        std::string const& mode = "server",
        std::function<bool(std::vector<nlohmann::json> const&)> const& ready = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<nlohmann::json> found;
            for (auto& event : read_transcript(folder))
                if (event.value("event", "") == kind && event.value("mode", "") == mode)
                    found.push_back(std::move(event));
            bool done = ready ? ready(found) : !found.empty();
            if (done || std::chrono::steady_clock::now() > deadline)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<nlohmann::json> events(std::string const& kind, std::string const& mode = "server",
        std::function<bool(std::vector<nlohmann::json> const&)> const& ready = nullptr) const
    {
        return events_in(side_dir(), kind, mode, ready);
    }

    // The events of one kind recorded so far, without waiting.
    std::vector<nlohmann::json> events_now(std::string const& kind, std::string const& mode = "server") const
    {
        return events(kind, mode, [](auto const&) { return true; });
    }

private:
    std::filesystem::path m_resources;
};
