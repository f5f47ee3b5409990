/*
 * Holds a fixed user-facing text as a string_view constant.
 */
#pragma once

#include <string_view>

namespace app::texts {

inline constexpr std::string_view resources_unknown = "找不到应用的资源文件夹";

}
