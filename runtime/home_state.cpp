/*
 * Keeps the home's durable state in the working directory: a 32-character lowercase-hex instance
 * identity, made once and read back on later calls, and the first-run setup marker read as a JSON
 * object. Both read through a helper that yields empty text when a file is missing or unreadable,
 * which callers treat as absent.
 */
#include "runtime/home_state.h"

#include "runtime/ids.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace runtime {

namespace fs = std::filesystem;

namespace {

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}

std::string home_instance_id()
{
    fs::path path = fs::path(".parvel") / "home-instance-id";
    std::string existing = read_text(path);
    // Trailing line feeds and spaces are dropped before the check, so a stored id followed by "\n"
    // still counts as the existing id.
    while (!existing.empty() && (existing.back() == '\n' || existing.back() == ' '))
        existing.pop_back();
    if (is_lower_hex(existing, 32))
        return existing;
    // 16 random bytes give the 32 hex characters that the check above requires on later calls.
    std::string id = random_hex(16);
    std::error_code ignored;
    fs::create_directories(".parvel", ignored);
    // The id goes to a randomly named file first and is then renamed into place; a failed rename
    // is ignored and the new id is still returned.
    fs::path temporary = fs::path(".parvel") / ("home-instance-id." + random_hex(4));
    {
        std::ofstream out(temporary, std::ios::binary);
        out << id;
    }
    fs::rename(temporary, path, ignored);
    return id;
}

Json read_setup_marker()
{
    for (fs::path path : { fs::path(".parvel") / "desktop-setup.json", fs::path(".parvel-desktop-setup.json") }) {
        std::error_code ignored;
        if (!fs::is_regular_file(path, ignored))
            continue;
        // Only the first marker file that exists is read; text that is not a JSON object gives an
        // empty object rather than falling through to the older name.
        Json marker = Json::parse(read_text(path), nullptr, false);
        return marker.is_object() ? marker : Json::object();
    }
    return Json::object();
}

}
