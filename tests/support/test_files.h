#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Small file helpers for tests: whole files in, whole files out, parent folders made on the way.
inline void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Writes the text under a temporary name beside `path` and renames it into place, so that a
// program reading `path` meanwhile sees the old text or the new one, never a part.
inline void replace_file(std::filesystem::path const& path, std::string const& text)
{
    static std::atomic<unsigned> written { 0 };
    auto temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++written);
    write_file(temporary, text);
    std::filesystem::rename(temporary, path);
}

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A process of that number still exists (it may be a zombie not yet reaped).
inline bool process_alive(std::uint32_t pid)
{
    return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}
