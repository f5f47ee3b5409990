#pragma once

#include "backend/backend_start.h"
#include "backend/runtime_copy.h"
#include "local_home_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

// The local home fixture with a home folder to back up, the stand-in runtime in resources of its own,
// and the connection gate a test can take.
class BackupFixture : public LocalHomeFixture {
protected:
    BackupFixture()
    {
        services.resources_dir = [this]() -> Result<std::filesystem::path> { return runtime.resources(); };
        open_window("prefs");
    }
    ~BackupFixture() override
    {
        // The status's tailnet check finds the runtime through resources_dir, which reads `runtime`.
        wait_for_tailnet_checks();
        wait_for_commands();
        backend.stop_home();
    }

    static void write(std::filesystem::path const& path, std::string const& bytes)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Starts the stand-in home as this application's home: phase "running".
    void start_home()
    {
        auto key = backend::ensure_owner_key(data_dir() / "owner-key");
        ASSERT_FALSE(key.is_error());
        backend::StartLimits limits;
        limits.poll_interval = std::chrono::milliseconds(20);
        auto started = backend::start_packaged_runtime(runtime.program(), std::nullopt,
            { { data_dir() / "home", runtime.web() }, data_dir() / "backend.log" }, key.value(), app.version_text(),
            limits);
        ASSERT_FALSE(started.is_error()) << started.error().user_text << " " << started.error().detail;
        ASSERT_FALSE(backend.record_started_home(std::move(started.value().child), started.value().info).is_error());
        state.set_phase("running");
    }

    // The members of a gzip tar and the contents of its regular files ("" for the others).
    static std::map<std::string, std::string> members_of(std::filesystem::path const& archive_path)
    {
        std::map<std::string, std::string> members;
        auto* reader = archive_read_new();
        archive_read_support_filter_gzip(reader);
        archive_read_support_format_tar(reader);
        EXPECT_EQ(archive_read_open_filename(reader, archive_path.c_str(), 16384), ARCHIVE_OK);
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            std::string content;
            if (archive_entry_filetype(entry) == AE_IFLNK)
                content = std::string("-> ") + archive_entry_symlink(entry);
            char buffer[4096];
            for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
                content.append(buffer, static_cast<std::size_t>(got));
            members[archive_entry_pathname(entry)] = content;
        }
        archive_read_free(reader);
        return members;
    }

    static unsigned mode_of(std::filesystem::path const& path)
    {
        return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777;
    }

    std::filesystem::path backups() const { return data_dir() / "backups"; }

    RuntimeCopy runtime { scratch / "app" };
    std::mutex& gate = state.connection_gate;
};
