#pragma once

#include <string>
#include <string_view>

namespace platform {

// A server's proposed download name reduced to a plain base name that is safe to join to a
// folder: only the part after the last "/" or "\", without control characters and without
// leading dots or surrounding blanks; "download" when nothing usable is left.
std::string sanitize_download_name(std::string_view proposed);

}
