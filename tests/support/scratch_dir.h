/*
 * Gives each test its own temporary folder, made by mkdtemp and removed with everything in it by
 * the destructor.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A fresh folder under the system's temporary folder, removed with everything in it when the
// test ends.
class ScratchDir {
public:
    ScratchDir()
    {
        auto pattern = (std::filesystem::temp_directory_path() / "parvel-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string's own buffer, so the made name is read back
        // from that buffer.
        char* made = ::mkdtemp(pattern.data());
        if (!made)
            std::abort();
        m_path = made;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        // Owner rights are restored first so remove_all can enter a folder a test made unreadable;
        // errors are ignored because a destructor cannot report them.
        std::filesystem::permissions(
            m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};
