#pragma once

#include <array>
#include <string_view>

// The fixed values of the configuration built into the application. Nothing here is read from
// disk or changed at run time; code reaches them through the AppContext.
namespace config {

inline constexpr std::string_view production_identifier = "com.lumaq.parvel";
inline constexpr std::string_view development_identifier = "com.lumaq.parvel.dev";

inline constexpr std::string_view product_name = "Parvel";
inline constexpr std::string_view main_binary_name = "parvel";
inline constexpr std::string_view package_name = "parvel-desktop-dev";
inline constexpr std::string_view package_description = "Parvel standalone desktop development channel";

// Every embedded page runs under this policy; the page server adds the script hashes.
// `ipc:` and http://ipc.localhost are where the page-side command channel reaches the app.
inline constexpr std::string_view content_security_policy
    = "default-src 'self' ipc: http://ipc.localhost; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
      "http://127.0.0.1:* http://localhost:* https:; frame-src 'none'; object-src 'none'; base-uri 'self'; "
      "form-action 'none'";

// The web build whose files become the embedded asset table.
inline constexpr std::string_view frontend_dist = "../dist-stable";

// Package icons, in this order, from the project's icon folder.
inline constexpr std::array<std::string_view, 5> icon_files = {
    "32x32.png",
    "128x128.png",
    "128x128@2x.png",
    "icon.icns",
    "icon.ico",
};

// Placed beside the main executable; the connector child is handed its path.
inline constexpr std::string_view capture_helper_name = "parvel-desktop-capture";

// The updater's minisign public key: base64 of the whole public-key file (its untrusted
// comment line and its key line). Updates must be signed by the matching secret key, which
// is kept outside the repository.
inline constexpr std::string_view updater_public_key
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjlENkFERjNCNUI2NUU2QQpSV1JxWHJhMTg2M1d1U1RNa3NaSCtSNVdtOHox"
      "U1hFZ0tNOU5WajZnS2dsNTFWTjlmS05ZNmMzaAo=";

}
