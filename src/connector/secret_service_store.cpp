#include "connector/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace connector {

struct SecretServiceStore::Calls {
    std::mutex mutex;
    bool closed = false;
    std::set<GCancellable*> under_way;
};

namespace {

using Clock = std::chrono::steady_clock;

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
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

Error failed(std::string detail)
{
    return Error::make(ErrorCode::Failed, {}, std::move(detail));
}

Error failed(char const* call, GError* error)
{
    return failed(std::string(call) + ": " + (error && error->message ? error->message : "no item"));
}

// One call's time limit, watched on a thread of its own that cancels the call when it passes.
// While a prompt the call allows is shown, the limit is the person's time to answer instead.
class CallTimer {
public:
    CallTimer(GCancellable* cancellable, SecretServiceLimits limits, KeychainPrompt prompt)
        : m_cancellable(cancellable)
        , m_limits(limits)
        , m_prompt(prompt)
        , m_deadline(Clock::now() + limits.call_limit)
        , m_thread([this](std::stop_token stop) { watch(stop); })
    {
    }
    CallTimer(CallTimer const&) = delete;
    CallTimer& operator=(CallTimer const&) = delete;

    // After this the cancellable is never touched again.
    void stop()
    {
        m_thread.request_stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    bool may_prompt() const { return m_prompt == KeychainPrompt::Allowed; }
    void prompt_began() { move_deadline(m_limits.prompt_limit); }
    void prompt_ended() { move_deadline(m_limits.call_limit); }

    bool expired() const
    {
        std::lock_guard lock(m_mutex);
        return m_expired;
    }

private:
    void move_deadline(std::chrono::milliseconds from_now)
    {
        {
            std::lock_guard lock(m_mutex);
            m_deadline = Clock::now() + from_now;
        }
        m_moved.notify_all();
    }

    void watch(std::stop_token stop)
    {
        std::unique_lock lock(m_mutex);
        while (!stop.stop_requested()) {
            auto const deadline = m_deadline;
            if (Clock::now() >= deadline) {
                m_expired = true;
                lock.unlock();
                g_cancellable_cancel(m_cancellable);
                return;
            }
            m_moved.wait_until(lock, stop, deadline, [&] { return m_deadline != deadline; });
        }
    }

    GCancellable* m_cancellable;
    SecretServiceLimits const m_limits;
    KeychainPrompt const m_prompt;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_moved;
    Clock::time_point m_deadline;
    bool m_expired = false;
    std::jthread m_thread; // last: it starts once the rest is set and is joined before the rest goes
};

// The timer rides on the call's cancellable, which libsecret hands to the prompt methods below.
constexpr char timer_key[] = "parvel-call-timer";

void attach(GCancellable* cancellable, std::shared_ptr<CallTimer> const& timer)
{
    g_object_set_data_full(G_OBJECT(cancellable), timer_key, new std::shared_ptr<CallTimer>(timer),
        [](gpointer data) { delete static_cast<std::shared_ptr<CallTimer>*>(data); });
}

std::shared_ptr<CallTimer> timer_of(GCancellable* cancellable)
{
    if (!cancellable)
        return nullptr;
    auto* timer = static_cast<std::shared_ptr<CallTimer>*>(g_object_get_data(G_OBJECT(cancellable), timer_key));
    return timer ? *timer : nullptr;
}

constexpr char prompt_refused[] = "the Secret Service wants to ask the person, which this call may not";

// The service as libsecret sees it, except that it shows a prompt (a keyring to create or unlock)
// only for a call that allows one, and then gives the person the prompt limit to answer.
struct BoundedService {
    SecretService parent;
};

struct BoundedServiceClass {
    SecretServiceClass parent_class;
};

G_DEFINE_TYPE(BoundedService, bounded_service, SECRET_TYPE_SERVICE)

GVariant* bounded_prompt_sync(
    SecretService*, SecretPrompt* prompt, GCancellable* cancellable, GVariantType const* return_type, GError** error)
{
    auto timer = timer_of(cancellable);
    if (!timer || !timer->may_prompt()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, prompt_refused);
        return nullptr;
    }
    timer->prompt_began();
    GVariant* answer = secret_prompt_run(prompt, nullptr, cancellable, return_type, error);
    timer->prompt_ended();
    return answer;
}

void prompt_performed(GObject* source, GAsyncResult* result, gpointer data)
{
    g_autoptr(GTask) task = G_TASK(data);
    if (auto timer = timer_of(g_task_get_cancellable(task)))
        timer->prompt_ended();
    GError* error = nullptr;
    GVariant* answer = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
    if (!answer)
        g_task_return_error(task, error);
    else
        g_task_return_pointer(task, answer, reinterpret_cast<GDestroyNotify>(g_variant_unref));
}

void bounded_prompt_async(SecretService* self, SecretPrompt* prompt, GVariantType const* return_type,
    GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    auto timer = timer_of(cancellable);
    if (!timer || !timer->may_prompt()) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", prompt_refused);
        g_object_unref(task);
        return;
    }
    timer->prompt_began();
    secret_prompt_perform(prompt, nullptr, return_type, cancellable, prompt_performed, task);
}

GVariant* bounded_prompt_finish(SecretService*, GAsyncResult* result, GError** error)
{
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void bounded_service_class_init(BoundedServiceClass* klass)
{
    klass->parent_class.prompt_sync = bounded_prompt_sync;
    klass->parent_class.prompt_async = bounded_prompt_async;
    klass->parent_class.prompt_finish = bounded_prompt_finish;
}

void bounded_service_init(BoundedService*) { }

// Runs `operation` against a service opened for this call alone, cancelled when the call's limit
// passes or the store shuts down.
template<typename T>
Result<T> run_bounded(SecretServiceStore::Calls& calls, SecretServiceLimits limits, KeychainPrompt prompt,
    std::function<Result<T>(SecretService*, GCancellable*)> const& operation)
{
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    {
        std::lock_guard lock(calls.mutex);
        if (calls.closed)
            return failed("the keychain was shut down for the exit");
        calls.under_way.insert(cancellable);
    }
    auto timer = std::make_shared<CallTimer>(cancellable, limits, prompt);
    attach(cancellable, timer);
    auto outcome = [&]() -> Result<T> {
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretService) service
            = secret_service_open_sync(bounded_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable, &error);
        if (!service)
            return failed("secret_service_open_sync", error);
        return operation(service, cancellable);
    }();
    timer->stop();
    bool closed = false;
    {
        std::lock_guard lock(calls.mutex);
        calls.under_way.erase(cancellable);
        closed = calls.closed;
    }
    if (!outcome.is_error())
        return outcome;
    if (timer->expired())
        return failed(outcome.error().detail + " (no answer within the time limit)");
    if (closed)
        return failed(outcome.error().detail + " (the keychain was shut down for the exit)");
    return outcome;
}

GHashTable* item_attributes(std::string const& service, std::string const& account)
{
    return secret_attributes_build(
        credential_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

}

SecretServiceStore::SecretServiceStore(SecretServiceLimits limits)
    : m_calls(std::make_shared<Calls>())
    , m_limits(limits)
{
}

SecretServiceStore::~SecretServiceStore() = default;

Result<void> SecretServiceStore::store(
    std::string_view service, std::string_view account, std::string_view secret, KeychainPrompt prompt)
{
    std::string const service_text(service);
    std::string const account_text(account);
    std::string const secret_text(secret);
    return run_bounded<void>(
        *m_calls, m_limits, prompt, [&](SecretService* keyring, GCancellable* cancellable) -> Result<void> {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GHashTable) attributes = item_attributes(service_text, account_text);
            g_autoptr(SecretValue) value
                = secret_value_new(secret_text.data(), static_cast<gssize>(secret_text.size()), "text/plain");
            if (!secret_service_store_sync(keyring, credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                    "Parvel 电脑连接凭据", value, cancellable, &error))
                return failed("secret_service_store_sync", error);
            return {};
        });
}

Result<std::optional<std::string>> SecretServiceStore::lookup(std::string_view service, std::string_view account)
{
    std::string const service_text(service);
    std::string const account_text(account);
    return run_bounded<std::optional<std::string>>(*m_calls, m_limits, KeychainPrompt::Never,
        [&](SecretService* keyring, GCancellable* cancellable) -> Result<std::optional<std::string>> {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GHashTable) attributes = item_attributes(service_text, account_text);
            g_autoptr(SecretValue) value
                = secret_service_lookup_sync(keyring, credential_schema(), attributes, cancellable, &error);
            if (error)
                return failed("secret_service_lookup_sync", error);
            if (!value)
                return std::optional<std::string> {};
            gsize length = 0;
            gchar const* bytes = secret_value_get(value, &length);
            return std::optional<std::string>(std::string(bytes, length));
        });
}

Result<void> SecretServiceStore::remove(std::string_view service, std::string_view account)
{
    std::string const service_text(service);
    std::string const account_text(account);
    return run_bounded<void>(*m_calls, m_limits, KeychainPrompt::Never,
        [&](SecretService* keyring, GCancellable* cancellable) -> Result<void> {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GHashTable) attributes = item_attributes(service_text, account_text);
            // False without an error means nothing matched, which counts as removed.
            secret_service_clear_sync(keyring, credential_schema(), attributes, cancellable, &error);
            if (error)
                return failed("secret_service_clear_sync", error);
            return {};
        });
}

void SecretServiceStore::shut_down()
{
    std::lock_guard lock(m_calls->mutex);
    m_calls->closed = true;
    for (auto* cancellable : m_calls->under_way)
        g_cancellable_cancel(cancellable);
}

}
