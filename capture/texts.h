#pragma once

#include <string>
#include <string_view>

namespace capture::texts {

inline constexpr std::string_view picker_title = "共享显示器";
inline constexpr std::string_view picker_heading = "选择要共享的显示器";
inline constexpr std::string_view cancel = "取消";

// One choice of the picker, such as "显示器 1（DP-1，1920 × 1080）".
inline std::string display_choice(int number, std::string_view name, int width, int height)
{
    return "显示器 " + std::to_string(number) + "（" + std::string(name) + "，" + std::to_string(width) + " × "
        + std::to_string(height) + "）";
}

}
