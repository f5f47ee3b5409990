#pragma once

#include <string_view>

// The fixed values of the configuration built into the application. Nothing here is read from
// disk or changed at run time; code reaches them through the AppContext, the page server the
// policy directly.
namespace config {

inline constexpr std::string_view production_identifier = "com.lumaq.parvel";

inline constexpr std::string_view product_name = "Parvel";

// Every embedded page runs under this policy; the page server adds the script hashes.
// `ipc:` and http://ipc.localhost are where the page-side command channel reaches the app.
inline constexpr std::string_view content_security_policy
    = "default-src 'self' ipc: http://ipc.localhost; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
      "http://127.0.0.1:* http://localhost:* https:; frame-src 'none'; object-src 'none'; base-uri 'self'; "
      "form-action 'none'";

// The updater's minisign public key: base64 of the whole public-key file (its untrusted
// comment line and its key line). Updates must be signed by the matching secret key, which
// is kept outside the repository.
inline constexpr std::string_view updater_public_key
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjlENkFERjNCNUI2NUU2QQpSV1JxWHJhMTg2M1d1U1RNa3NaSCtSNVdtOHox"
      "U1hFZ0tNOU5WajZnS2dsNTFWTjlmS05ZNmMzaAo=";

}
