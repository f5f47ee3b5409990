// The dotenv reader and the model settings file built on it. Properties: every entry has a
// valid name and appears once; settings that read write back to a file that reads as the same
// settings and writes back to the same text.
#include "support/dotenv.h"
#include "model_settings/model_env_file.h"
#include "support/result.h"
#include "support/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace {

// A fixed environment, so that a run depends on its input alone.
std::optional<std::string> environment(std::string const& name)
{
    if (name == "HOME")
        return "/home/fuzz";
    if (name == "OPENAI_API_BASE")
        return "https://models.example.net/v1";
    return std::nullopt;
}

bool is_entry_name(std::string_view name)
{
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (name.empty() || !letter(name.front()))
        return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.')
            return false;
    }
    return true;
}

void check_dotenv(std::string_view text)
{
    std::set<std::string> names;
    for (auto const& [name, value] : support::parse_dotenv(text, environment)) {
        VERIFY(is_entry_name(name));
        VERIFY(names.insert(name).second);
    }
}

std::string render(model_settings::ModelSettings const& settings)
{
    std::span<model_settings::Profile const> profiles(settings.profiles);
    return model_settings::render_model_env(profiles.front(), profiles.subspan(1), settings.entries);
}

void check_model_settings(std::string_view text)
{
    // The file is read only when it is UTF-8.
    if (!support::utf8::is_valid(text))
        return;
    auto settings = model_settings::parse_model_settings(text, environment);
    if (settings.is_error() || settings.value().profiles.empty())
        return;
    auto written = render(settings.value());
    auto again = model_settings::parse_model_settings(written, environment);
    VERIFY(!again.is_error());
    VERIFY(again.value().profiles == settings.value().profiles);
    VERIFY(render(again.value()) == written);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    check_dotenv(text);
    check_model_settings(text);
    return 0;
}
