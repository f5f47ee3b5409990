#include "connector/secret_service_store.h"

#include <libsecret/secret.h>

namespace connector {

namespace {

SecretSchema const* credential_schema()
{
    static SecretSchema const schema = {
        "com.lumaq.parvel.dev.Credential",
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

Error failed(char const* call, GError* error)
{
    std::string detail = std::string(call) + ": " + (error && error->message ? error->message : "no item");
    return Error::make(ErrorCode::Failed, {}, std::move(detail));
}

}

Result<void> SecretServiceStore::store(std::string_view service, std::string_view account, std::string_view secret)
{
    std::string const service_text(service);
    std::string const account_text(account);
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretValue) value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
        "Parvel 电脑连接凭据", value, nullptr, &error, "service", service_text.c_str(), "account", account_text.c_str(),
        nullptr);
    if (!stored)
        return failed("secret_password_store_binary_sync", error);
    return {};
}

Result<std::optional<std::string>> SecretServiceStore::lookup(std::string_view service, std::string_view account)
{
    std::string const service_text(service);
    std::string const account_text(account);
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretValue) value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
        service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (error)
        return failed("secret_password_lookup_binary_sync", error);
    if (!value)
        return std::optional<std::string> {};
    gsize length = 0;
    gchar const* bytes = secret_value_get(value, &length);
    return std::optional<std::string>(std::string(bytes, length));
}

Result<void> SecretServiceStore::remove(std::string_view service, std::string_view account)
{
    std::string const service_text(service);
    std::string const account_text(account);
    g_autoptr(GError) error = nullptr;
    // False without an error means nothing matched, which counts as removed.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service_text.c_str(), "account",
        account_text.c_str(), nullptr);
    if (error)
        return failed("secret_password_clear_sync", error);
    return {};
}

}
