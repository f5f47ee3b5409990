#pragma once

#include "reach/tailscale_tool.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// The stand-in runtime under the name `tailscale` in a folder of its own, so its control file,
// transcript and serve configuration belong to one test. `on_path()` puts that folder first on
// PATH until the object goes, for code that looks the tool up the way the application does.
class StandInTailscale {
public:
    using Json = nlohmann::json;

    StandInTailscale()
    {
        std::filesystem::create_symlink(
            std::filesystem::path(PARVEL_STAGE_DIR) / "resources/runtime/lumaqcode-runtime", program());
        control(Json::object());
    }
    ~StandInTailscale()
    {
        if (m_old_path)
            ::setenv("PATH", m_old_path->c_str(), 1);
    }
    StandInTailscale(StandInTailscale const&) = delete;
    StandInTailscale& operator=(StandInTailscale const&) = delete;

    std::filesystem::path program() const { return m_dir / "tailscale"; }
    std::filesystem::path serve_file() const { return m_dir / "runtime-tailscale-serve.json"; }

    // The `tailscale` section of the control file (also turns the transcript on).
    void control(Json const& section) const
    {
        replace_file(m_dir / "runtime-control.json", Json { { "tailscale", section } }.dump());
    }

    // The serve configuration as `serve status --json` shows it.
    void set_serve(Json const& config) const { replace_file(serve_file(), config.dump()); }
    Json serve() const
    {
        auto parsed = Json::parse(read_file(serve_file()), nullptr, false);
        return parsed.is_discarded() ? Json::object() : parsed;
    }

    // The argument lists of the runs so far, in order.
    std::vector<std::vector<std::string>> runs() const
    {
        std::vector<std::vector<std::string>> seen;
        std::ifstream in(m_dir / "runtime-transcript.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = Json::parse(line, nullptr, false);
            if (event.is_discarded() || event.value("event", "") != "start")
                continue;
            auto argv = event["argv"].get<std::vector<std::string>>();
            seen.emplace_back(argv.begin() + 1, argv.end());
        }
        return seen;
    }
    std::vector<std::string> violations() const
    {
        std::vector<std::string> seen;
        std::ifstream in(m_dir / "runtime-transcript.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = Json::parse(line, nullptr, false);
            if (!event.is_discarded() && event.value("event", "") == "violation")
                seen.push_back(event.value("what", ""));
        }
        return seen;
    }

    reach::TailscaleOptions options(reach::TailscaleLimits limits = {}) const
    {
        // Found while its link is there, as a search of the PATH would find it.
        return reach::TailscaleOptions { .locate = [path = program()]() -> std::optional<std::filesystem::path> {
                                            std::error_code ignored;
                                            if (!std::filesystem::exists(
                                                    std::filesystem::symlink_status(path, ignored)))
                                                return std::nullopt;
                                            return path;
                                        },
            .limits = limits };
    }

    void on_path()
    {
        if (!m_old_path) {
            char const* old = std::getenv("PATH");
            m_old_path = old ? old : "";
        }
        auto path = m_dir.string() + ":" + *m_old_path;
        ::setenv("PATH", path.c_str(), 1);
    }

private:
    ScratchDir m_scratch;
    std::filesystem::path m_dir = m_scratch.path();
    std::optional<std::string> m_old_path;
};
