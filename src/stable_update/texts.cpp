/*
 * Builds the one update text that carries a runtime value, the version.
 */
#include "stable_update/texts.h"

namespace stable_update {

std::string texts::confirm_message(std::string_view version)
{
    return "下载并安装 Parvel " + std::string(version) + "？\n\n" + std::string(confirm_note);
}

}
