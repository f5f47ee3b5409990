#pragma once

#include <string_view>

// What the update progress window says.
namespace update_progress::texts {

inline constexpr std::string_view window_title = "Parvel 更新";

}
