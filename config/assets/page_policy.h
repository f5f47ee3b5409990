#pragma once

#include "config/embedded_assets.h"

#include <string>
#include <string_view>

// The content security policy of an HTML answer of the page scheme.
namespace config {

// The application's policy with every script hash of the table and the page's inline-script
// hashes added to script-src, and the given nonces (empty for none) to script-src and style-src.
std::string page_content_security_policy(
    AssetEntry const& page, std::string_view style_nonce = {}, std::string_view script_nonce = {});

// Replaces the page's nonce placeholders by fresh nonces and adds the policy header that admits them.
void apply_page_policy(AssetEntry const& page, AssetResponse& response);

}
