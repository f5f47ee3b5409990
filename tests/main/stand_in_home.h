#pragma once

#include "backend/backend_start.h"
#include "support/own_parvel_variables.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

// A fresh install root for one test: resources/runtime holds a copy of the staged stand-in
// runtime and resources/web its web folder, so the runtime's control file and transcript
// belong to this test alone. A data folder and a configuration folder lie beside them.
class StandInHome {
public:
    StandInHome();
    ~StandInHome();
    StandInHome(StandInHome const&) = delete;
    StandInHome& operator=(StandInHome const&) = delete;

    std::filesystem::path const& root() const { return m_root; }
    std::filesystem::path resources() const { return m_root / "resources"; }
    std::filesystem::path runtime() const { return resources() / "runtime" / "lumaqcode-runtime"; }
    std::filesystem::path web() const { return resources() / "web"; }
    std::filesystem::path data_dir() const { return m_root / "data"; }
    std::filesystem::path config_dir() const { return m_root / "config"; }

    // The control file (also turns the transcript on).
    void write_control(nlohmann::json const& control) const;
    std::vector<nlohmann::json> transcript() const;
    // Transcript lines of this event ("start", "request", ...).
    std::vector<nlohmann::json> events(std::string const& kind) const;
    // The request targets seen, in order ("POST /api/auth/handover", ...).
    std::vector<std::string> requests() const;
    // What the runtime found wrong in how it was started or spoken to.
    std::vector<std::string> violations() const;

    // Starts the runtime as the application would, with a short readiness limit.
    Result<backend::StartedHome> start(std::string const& owner_key) const;

private:
    std::filesystem::path m_root;
};

// 64 lowercase hexadecimal characters.
std::string test_owner_key();
