#pragma once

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

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
