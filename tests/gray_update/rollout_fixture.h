#pragma once

#include "gray_update/rollout_client.h"
#include "gray_update/stand_in_rollout.h"
#include "gray_update/wire_constants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

// A fresh temporary folder per case, removed afterwards.
class TempFolder {
public:
    TempFolder()
    {
        auto base = std::filesystem::temp_directory_path();
        std::random_device random;
        m_path = base / ("parvel-gray-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A stand-in rollout service under the build's own rollout host, and a client that reaches it.
class RolloutFixture : public ::testing::Test {
protected:
    RolloutFixture()
        : service(std::string(gray_update::rollout_host()), folder.path())
    {
    }

    gray_update::RolloutOptions options() const
    {
        gray_update::RolloutOptions options;
        options.extra_ca_file = service.ca_file();
        options.connect_to = service.connect_to();
        options.limits.read_stall = read_stall;
        return options;
    }

    // Generous (the product's own), so that a busy machine under a sanitizer still gets its
    // answers; the tests of stalls shorten it.
    std::chrono::milliseconds read_stall { std::chrono::seconds(30) };

    gray_update::RolloutClient client() const
    {
        return gray_update::build_rollout_client(options(), "0.3.20").release_value();
    }

    void answer(std::string bytes)
    {
        service.set_script([bytes](StandInRollout::Request const&) { return StandInRollout::Reply { bytes }; });
    }

    TempFolder folder;
    StandInRollout service;
};

inline std::string release_path(std::string const& version, std::string const& id = "release-0123456789")
{
    return "/api/desktop-rollout/download/" + id + "/Parvel_" + version + "_"
        + std::string(gray_update::package_suffix());
}

inline std::string release_url(std::string const& version, std::string const& id = "release-0123456789")
{
    return "https://" + std::string(gray_update::rollout_host()) + release_path(version, id);
}
