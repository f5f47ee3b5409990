/*
 * Runs each keychain call (store, lookup, remove) against its own Secret Service connection
 * through libsecret, under a time limit that a watcher thread enforces by cancelling the call's
 * GCancellable. run_bounded registers that cancellable in the shared Calls set so shut_down can
 * cancel it, starts a CallTimer, opens a BoundedService and hands the operation a Call.
 * BoundedService refuses every prompt libsecret would show by itself, so prompts only come from
 * the explicit unlock and default-keyring requests, which run inside in_prompt_turn. After an
 * unlock or keyring request, each operation searches or looks up again, because the service's
 * state, not the prompt's answer, decides the result.
 */
#include "connector/secret_service_store.h"

#include "connector/secret_service_prompt.h"
#include "connector/texts.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

namespace connector {

// State shared by every call of one store: `closed` makes later calls fail at once, and
// `under_way` holds the cancellable of each running call so shut_down can cancel it. Both are read
// and changed only under `mutex`.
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

// One call's time limit, watched on a thread of its own that cancels the call when it passes.
// While the call waits for the person (its turn to prompt, and the prompt), the limit is the
// person's time to answer instead.
class CallTimer final : public PromptClock {
public:
    // The deadline starts at call_limit from construction. The thread is built last in the
    // initializer list, so it never sees an unset member.
    CallTimer(GCancellable* cancellable, SecretServiceLimits limits)
        : m_cancellable(cancellable)
        , m_limits(limits)
        , m_deadline(Clock::now() + limits.call_limit)
        , m_thread([this](std::stop_token stop) { watch(stop); })
    {
    }
    CallTimer(CallTimer const&) = delete;
    CallTimer& operator=(CallTimer const&) = delete;

    // After this the cancellable is never touched again.
    void stop()
    {
        // Requesting stop wakes the condition-variable wait in watch, so join returns without
        // waiting for the deadline.
        m_thread.request_stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    // While the person is being asked, the watcher counts prompt_limit from now instead of the
    // remaining call time. prompt_ended restarts a fresh call_limit from now.
    void prompt_began() override { move_deadline(m_limits.prompt_limit); }
    void prompt_ended() override { move_deadline(m_limits.call_limit); }

    // True only when the watcher itself cancelled the call. run_bounded uses this to tell a
    // time-out from a shutdown or a service error.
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
        // Notified after the lock is released; the waiting watcher sees the new deadline through
        // its predicate.
        m_moved.notify_all();
    }

    void watch(std::stop_token stop)
    {
        std::unique_lock lock(m_mutex);
        while (!stop.stop_requested()) {
            // Keeps a copy of the deadline so the wait can tell whether move_deadline replaced it.
            auto const deadline = m_deadline;
            if (Clock::now() >= deadline) {
                m_expired = true;
                lock.unlock();
                // Cancelled outside the lock, so a cancellation handler that calls back into
                // prompt_began or prompt_ended cannot deadlock on m_mutex.
                g_cancellable_cancel(m_cancellable);
                return;
            }
            // Returns on a moved deadline, on a stop request or when the deadline passes. The loop
            // then checks the stop first, and otherwise either cancels or waits again on the new
            // deadline.
            m_moved.wait_until(lock, stop, deadline, [&] { return m_deadline != deadline; });
        }
    }

    GCancellable* m_cancellable;
    SecretServiceLimits const m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_moved;
    Clock::time_point m_deadline;
    bool m_expired = false;
    std::jthread m_thread; // last: it starts once the rest is set and is joined before the rest goes
};

// The service as libsecret sees it, except that libsecret never shows a prompt on its own: the
// calls below ask for one themselves where they may (secret_service_prompt.h), so that a prompt
// is never dismissed under the person and one is shown at a time.
struct BoundedService {
    SecretService parent;
};

struct BoundedServiceClass {
    SecretServiceClass parent_class;
};

G_DEFINE_TYPE(BoundedService, bounded_service, SECRET_TYPE_SERVICE)

constexpr char prompt_refused[] = "the Secret Service wants to ask the person where this call does not expect it";

// Any prompt libsecret would show by itself fails with G_IO_ERROR_PERMISSION_DENIED instead, so a
// call never shows a prompt outside its turn.
GVariant* bounded_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, GVariantType const*, GError** error)
{
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, prompt_refused);
    return nullptr;
}

void bounded_prompt_async(SecretService* self, SecretPrompt*, GVariantType const*, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer user_data)
{
    // The asynchronous form reports the same refusal through a GTask, so bounded_prompt_finish
    // hands back null and the error.
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", prompt_refused);
    g_object_unref(task);
}

GVariant* bounded_prompt_finish(SecretService*, GAsyncResult* result, GError** error)
{
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Replaces only the three prompt hooks of SecretServiceClass; every other behaviour of the service
// is libsecret's own.
void bounded_service_class_init(BoundedServiceClass* klass)
{
    klass->parent_class.prompt_sync = bounded_prompt_sync;
    klass->parent_class.prompt_async = bounded_prompt_async;
    klass->parent_class.prompt_finish = bounded_prompt_finish;
}

void bounded_service_init(BoundedService*) { }

// What one call works with.
struct Call {
    SecretService* service;
    GCancellable* cancellable;
    CallTimer& timer;
    KeychainPrompt prompt;

    // The timer serves as the PromptClock, so prompt_began and prompt_ended in the prompt code
    // move this call's deadline.
    PromptCall prompt_call() const { return { G_DBUS_PROXY(service), cancellable, timer }; }
};

// Runs `operation` against a service opened for this call alone, cancelled when the call's limit
// passes or the store shuts down.
template<typename T>
Result<T> run_bounded(SecretServiceStore::Calls& calls, SecretServiceLimits limits, KeychainPrompt prompt,
    std::function<Result<T>(Call&)> const& operation)
{
    // The cancellable is registered before the timer starts. The order of the later steps matters:
    // the timer is stopped, then the cancellable is erased under the mutex, and only then is it
    // freed at scope end. So neither the watcher nor shut_down can cancel a freed object.
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    {
        std::lock_guard lock(calls.mutex);
        if (calls.closed)
            return Error::make(ErrorCode::Cancelled, {}, "the keychain was shut down for the exit");
        calls.under_way.insert(cancellable);
    }
    CallTimer timer(cancellable, limits);
    auto outcome = [&]() -> Result<T> {
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretService) service
            = secret_service_open_sync(bounded_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable, &error);
        if (!service)
            return service_failure("secret_service_open_sync", error);
        Call call { service, cancellable, timer, prompt };
        return operation(call);
    }();
    timer.stop();
    bool closed = false;
    {
        std::lock_guard lock(calls.mutex);
        calls.under_way.erase(cancellable);
        closed = calls.closed;
    }
    // The checks come in order: success is returned as is, then an expired timer, then a shutdown.
    // For example, a call cancelled by its limit during a shutdown reports TimedOut, because the
    // timer check comes first.
    if (!outcome.is_error())
        return outcome;
    // What the call gave up on may still be done by the service: the codes say the outcome is
    // unknown (secret_store.h).
    if (timer.expired())
        return Error::make(ErrorCode::TimedOut, {}, outcome.error().detail + " (no answer within the time limit)");
    if (closed)
        return Error::make(
            ErrorCode::Cancelled, {}, outcome.error().detail + " (the keychain was shut down for the exit)");
    return outcome;
}

// Builds the lookup attributes from the two attributes that credential_schema declares.
GHashTable* item_attributes(std::string const& service, std::string const& account)
{
    return secret_attributes_build(
        credential_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Every matching item, locked or not; nothing here asks to unlock one.
Result<ItemList> search(Call const& call, GHashTable* attributes, SecretSearchFlags flags)
{
    g_autoptr(GError) error = nullptr;
    // SECRET_SEARCH_ALL makes locked matches come back too. No unlock flag is ever added, so
    // searching never prompts. A null list means no match.
    ItemList items(secret_service_search_sync(call.service, credential_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), call.cancellable, &error));
    // The error, not a null list, marks a failure, because an empty result is also null.
    if (error)
        return service_failure("secret_service_search_sync", error);
    return items;
}

std::vector<std::string> locked_paths(GList* items)
{
    std::vector<std::string> paths;
    for (auto* node = items; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item))
            paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
    }
    return paths;
}

bool any_unlocked(GList* items)
{
    for (auto* node = items; node; node = node->next) {
        if (!secret_item_get_locked(SECRET_ITEM(node->data)))
            return true;
    }
    return false;
}

// Unlocks what `paths` name, asking the person when the call may.
Result<void> unlock(Call const& call, std::vector<std::string> const& paths)
{
    if (paths.empty())
        return {};
    // A call that may not prompt fails before asking the service for anything that would show a
    // prompt.
    if (call.prompt != KeychainPrompt::Allowed)
        return service_failure("the keyring is locked, and this call may not ask the person to unlock it");
    // The unlock request is made only once this call's turn to prompt has come.
    return in_prompt_turn(call.prompt_call(), [&] { return request_unlock(call.prompt_call(), paths); });
}

// The secret of the first unlocked item that a search with secrets found.
Result<std::optional<std::string>> first_secret(GList* items)
{
    for (auto* node = items; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item))
            continue;
        g_autoptr(SecretValue) value = secret_item_get_secret(item);
        // A null secret for an unlocked item fails the whole lookup; the loop does not move on to
        // the next item.
        if (!value)
            return service_failure("the Secret Service gave no secret for an unlocked item");
        gsize length = 0;
        gchar const* bytes = secret_value_get(value, &length);
        return std::optional<std::string>(std::string(bytes, length));
    }
    return std::optional<std::string> {};
}

// The default collection, unlocked; the person is asked to unlock or make it where the call may.
Result<void> ensure_default_keyring(Call const& call)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
        call.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable, &error);
    if (error)
        return service_failure("secret_collection_for_alias_sync", error);
    // A default collection that already exists and is unlocked needs no request at all.
    if (collection && !secret_collection_get_locked(collection))
        return {};
    if (call.prompt != KeychainPrompt::Allowed) {
        return service_failure(collection
                ? "the default keyring is locked, and this call may not ask the person to unlock it"
                : "there is no default keyring yet, and this call may not ask the person to make one");
    }
    // The path is only read when the collection exists; the empty string is never sent, because
    // that case asks for a new keyring instead.
    std::string const path = collection ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)) : "";
    auto asked = in_prompt_turn(call.prompt_call(), [&] {
        // Both requests ask nobody when another call's prompt did the work meanwhile.
        return collection ? request_unlock(call.prompt_call(), { path }) : request_default_keyring(call.prompt_call());
    });
    // Whatever the prompt's answer, the keyring's state decides.
    g_clear_object(&collection);
    // The old proxy is cleared before the second lookup so it is not leaked. `error` is still null
    // here, because the first failure returned early.
    collection = secret_collection_for_alias_sync(
        call.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable, &error);
    if (error)
        return service_failure("secret_collection_for_alias_sync", error);
    if (collection && !secret_collection_get_locked(collection))
        return {};
    // A prompt error is reported ahead of the generic message. A successful prompt that still
    // leaves the keyring locked or missing gets the generic failure.
    return asked.is_error() ? asked : Result<void>(service_failure("the default keyring stays locked or missing"));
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
    // Copies the views into strings, because libsecret needs NUL-terminated text, and the lambda
    // captures these copies by reference.
    std::string const service_text(service);
    std::string const account_text(account);
    std::string const secret_text(secret);
    return run_bounded<void>(*m_calls, m_limits, prompt, [&](Call& call) -> Result<void> {
        // The default keyring is made or unlocked first, so the store call below never needs a
        // prompt, which BoundedService would refuse.
        TRY(ensure_default_keyring(call));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GHashTable) attributes = item_attributes(service_text, account_text);
        g_autoptr(SecretValue) value
            = secret_value_new(secret_text.data(), static_cast<gssize>(secret_text.size()), "text/plain");
        if (!secret_service_store_sync(call.service, credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                std::string(texts::keyring_item_label).c_str(), value, call.cancellable, &error))
            return service_failure("secret_service_store_sync", error);
        return {};
    });
}

Result<std::optional<std::string>> SecretServiceStore::lookup(
    std::string_view service, std::string_view account, KeychainPrompt prompt)
{
    std::string const service_text(service);
    std::string const account_text(account);
    return run_bounded<std::optional<std::string>>(
        *m_calls, m_limits, prompt, [&](Call& call) -> Result<std::optional<std::string>> {
            g_autoptr(GHashTable) attributes = item_attributes(service_text, account_text);
            auto items = TRY(search(call, attributes, SECRET_SEARCH_LOAD_SECRETS));
            // A prompt happens only when no match is unlocked. If any match is already readable,
            // it is returned without asking. No match at all gives an empty optional from
            // first_secret.
            if (items && !any_unlocked(items.get())) {
                auto unlocked = unlock(call, locked_paths(items.get()));
                // Whatever the prompt's answer, the keyring's state decides: it may have been
                // opened elsewhere meanwhile.
                items = TRY(search(call, attributes, SECRET_SEARCH_LOAD_SECRETS));
                if (items && !any_unlocked(items.get()))
                    return unlocked.is_error() ? unlocked.release_error() : service_failure("the item stays locked");
            }
            return first_secret(items.get());
        });
}

Result<void> SecretServiceStore::remove(std::string_view service, std::string_view account, KeychainPrompt prompt)
{
    std::string const service_text(service);
    std::string const account_text(account);
    return run_bounded<void>(*m_calls, m_limits, prompt, [&](Call& call) -> Result<void> {
        g_autoptr(GHashTable) attributes = item_attributes(service_text, account_text);
        auto items = TRY(search(call, attributes, SECRET_SEARCH_NONE));
        Result<void> unlocked;
        // A call that may not prompt skips unlock, so its failure reason below comes from the
        // `why` text rather than from unlock's refusal.
        if (auto locked = locked_paths(items.get()); !locked.empty() && prompt == KeychainPrompt::Allowed) {
            unlocked = unlock(call, locked);
            items = TRY(search(call, attributes, SECRET_SEARCH_NONE));
        }
        for (auto* node = items.get(); node; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            // Locked items cannot be deleted and are left for the final search to count.
            if (secret_item_get_locked(item))
                continue;
            g_autoptr(GError) error = nullptr;
            if (!secret_item_delete_sync(item, call.cancellable, &error))
                return service_failure("secret_item_delete_sync", error);
        }
        // The keyring keeps a locked item, so only a search afterwards says whether it is gone.
        auto left = TRY(search(call, attributes, SECRET_SEARCH_NONE));
        if (!left)
            return {};
        std::string const why = unlocked.is_error() ? unlocked.error().detail
            : prompt == KeychainPrompt::Allowed     ? "it was locked again"
                                                    : "this call may not ask the person to unlock the keyring";
        // Example: two matches that both stay locked under KeychainPrompt::Never fail as "2
        // matching item(s) stay locked: this call may not ask the person to unlock the keyring".
        return service_failure(std::to_string(g_list_length(left.get())) + " matching item(s) stay locked: " + why);
    });
}

// Cancelling under the mutex means run_bounded cannot free a cancellable between the set walk and
// the cancel. Each call that wakes up reports Cancelled unless its timer had already expired.
void SecretServiceStore::shut_down()
{
    std::lock_guard lock(m_calls->mutex);
    m_calls->closed = true;
    for (auto* cancellable : m_calls->under_way)
        g_cancellable_cancel(cancellable);
}

}
