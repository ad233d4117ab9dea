/*
 * Reads, stores and deletes the API key in the Secret Service through libsecret's blocking calls,
 * each run on a thread of its own and bounded by a time limit. The `*_now` functions connect,
 * search or store, and return an Answer. `run_bounded` waits on a condition variable and
 * `run_bounded_async` awaits `tarnwick::rt::run_blocking`; both cancel a shared GCancellable when
 * the limit passes. `report` then turns the Answer into a KeyringOutcome. The `warned` flag is
 * process-wide, so all calls together log one warning.
 */
#include "config/secret_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>

#include "app/glib_ptr.hpp"

namespace tarnwick_gui {
namespace {

// ---- RAII for the GLib / libsecret objects used here ----

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The search result holds a reference to each item, so every element is unreffed before the list
// itself is freed.
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// ---- the entry ----

/// Two string attributes, "service" and "username". Items are matched on these alone, not on the
/// schema name, so an entry written by another Secret Service client with the same attributes is
/// found and replaced too.
const SecretSchema* api_key_schema() {
    // Built once on first use; the memset zeroes the unused attribute slots, so the array ends
    // with a null name as libsecret requires.
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "com.kestavine.tarnwick-gui.ApiKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

constexpr const char* item_label = "Orlo relay API key";

// The variadic list ends with nullptr; the returned table is owned by the caller and unreffed by
// AttributesPtr.
AttributesPtr entry_attributes() {
    return AttributesPtr(
        secret_attributes_build(api_key_schema(), "service", keyring_service, "username", keyring_user, nullptr));
}

/// One operation's outcome with the reason to log when the store could not be used.
struct Answer {
    KeyringOutcome outcome;
    std::string reason;
};

// The key is left empty here; only a successful `read_now` fills it.
Answer answer(KeyringStatus status, std::string reason = {}) {
    return Answer{KeyringOutcome{status, {}}, std::move(reason)};
}

// Cancellation is checked first, so a call cut off by the time limit counts as timed_out whatever
// error libsecret set.
Answer failure(const GErrorPtr& error, GCancellable* cancellable) {
    if (g_cancellable_is_cancelled(cancellable)) return answer(KeyringStatus::timed_out, "cancelled");
    return answer(KeyringStatus::unavailable, error ? error->message : "unknown error");
}

using Operation = std::function<Answer(GCancellable*)>;

GObjectPtr<SecretService> connect(GCancellable* cancellable, GErrorPtr& error) {
    ErrorSlot slot;
    // A null service signals failure; the error is moved out of the slot into the caller's
    // `error`.
    GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, slot.out()));
    error = slot.take();
    return service;
}

/// The collection behind the "default" alias (where new items go), or null when there is none.
GObjectPtr<SecretCollection> default_collection(SecretService* service, GCancellable* cancellable, GErrorPtr& error) {
    ErrorSlot slot;
    // SECRET_COLLECTION_NONE skips loading the collection's items; a missing alias gives null.
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, slot.out()));
    error = slot.take();
    return collection;
}

/// Every item with our attributes, locked ones included (their secrets are not loaded).
ItemListPtr find_items(SecretService* service, SecretSearchFlags flags, GCancellable* cancellable, GErrorPtr& error) {
    auto attributes = entry_attributes();
    ErrorSlot slot;
    // SECRET_SEARCH_ALL returns every match rather than the first; without an unlock flag the
    // search never starts an unlock prompt.
    ItemListPtr items(secret_service_search_sync(service, api_key_schema(), attributes.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), cancellable,
                                                 slot.out()));
    error = slot.take();
    return items;
}

Answer read_now(GCancellable* cancellable) {
    GErrorPtr error;
    auto service = connect(cancellable, error);
    if (!service) return failure(error, cancellable);

    auto items = find_items(service.get(), SECRET_SEARCH_LOAD_SECRETS, cancellable, error);
    if (error) return failure(error, cancellable);

    bool saw_locked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            saw_locked = true;
            continue;
        }
        // Even with LOAD_SECRETS an unlocked item may come back without its secret, so it is
        // loaded explicitly before giving up on the item.
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            ErrorSlot slot;
            if (!secret_item_load_secret_sync(item, cancellable, slot.out())) {
                error = slot.take();
                return failure(error, cancellable);
            }
            value.reset(secret_item_get_secret(item));
        }
        // An item that still has no secret is skipped and the next one is tried; the first
        // unlocked item with a secret wins.
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        Answer found = answer(KeyringStatus::ok);
        // The length is passed explicitly, so the copy does not depend on a terminating zero byte.
        found.outcome.key.emplace(bytes, length);
        return found;
    }
    if (saw_locked) return answer(KeyringStatus::locked, "the keyring holding the API key is locked");

    // A locked keyring may hide its items altogether: "nothing found" is only believable when the
    // keyring where the key would be is open.
    auto collection = default_collection(service.get(), cancellable, error);
    // Only cancellation ends the read here; a failed alias lookup leaves `collection` null, and
    // the read answers not_found.
    if (g_cancellable_is_cancelled(cancellable)) return failure(error, cancellable);
    if (collection && secret_collection_get_locked(collection.get()))
        return answer(KeyringStatus::locked, "the default keyring is locked");
    return answer(KeyringStatus::not_found);
}

Answer set_now(const std::string& key, GCancellable* cancellable) {
    GErrorPtr error;
    auto service = connect(cancellable, error);
    if (!service) return failure(error, cancellable);

    // Storing into a missing or locked keyring makes the service ask the user (create a keyring,
    // type a password) through a prompt that may never be seen; do not start one.
    auto collection = default_collection(service.get(), cancellable, error);
    // An error from the alias lookup counts as unavailable through `failure`, while a lookup that
    // succeeds without a collection gets its own reason.
    if (error) return failure(error, cancellable);
    if (!collection) return answer(KeyringStatus::unavailable, "there is no default keyring");
    if (secret_collection_get_locked(collection.get()))
        return answer(KeyringStatus::locked, "the default keyring is locked");

    auto attributes = entry_attributes();
    // The size is cast to gssize because libsecret takes a signed length; the value is labelled
    // text/plain.
    ValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
    ErrorSlot slot;
    if (!secret_service_store_sync(service.get(), api_key_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   item_label, value.get(), cancellable, slot.out())) {
        error = slot.take();
        return failure(error, cancellable);
    }
    return answer(KeyringStatus::ok);
}

Answer delete_now(GCancellable* cancellable) {
    GErrorPtr error;
    auto service = connect(cancellable, error);
    if (!service) return failure(error, cancellable);

    // Secrets are not loaded because the items are only deleted.
    auto items = find_items(service.get(), SECRET_SEARCH_NONE, cancellable, error);
    if (error) return failure(error, cancellable);
    // All items are checked before any is deleted, so a locked one leaves every item in place.
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(node->data)))
            return answer(KeyringStatus::locked, "the keyring holding the API key is locked");
    }
    // Deletion stops at the first failure, and items already removed stay removed; with no items
    // at all the answer is ok.
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        ErrorSlot slot;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), cancellable, slot.out())) {
            error = slot.take();
            return failure(error, cancellable);
        }
    }
    return answer(KeyringStatus::ok);
}

// ---- reporting ----

std::atomic<bool> warned{false};

// ok and not_found never warn. `exchange` lets only the first failing call, across all threads,
// log. The reason text never holds the key.
KeyringOutcome report(Answer answer) {
    switch (answer.outcome.status) {
        case KeyringStatus::ok:
        case KeyringStatus::not_found: break;
        case KeyringStatus::locked:
        case KeyringStatus::unavailable:
        case KeyringStatus::timed_out:
            if (!warned.exchange(true)) {
                tarnwick::log::get("tarnwick_gui")
                    ->warn("Secret store cannot be used ({}); continuing without it", answer.reason);
            }
            break;
    }
    return std::move(answer.outcome);
}

// For example, a 3000 ms limit gives "no answer within 3000 ms".
Answer timed_out(std::chrono::milliseconds limit) {
    return answer(KeyringStatus::timed_out, "no answer within " + std::to_string(limit.count()) + " ms");
}

// ---- bounded execution ----

struct CancellableHandle {
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GCancellable* get() const { return cancellable.get(); }
};

/// Runs `operation` on a thread of its own and waits for at most `limit`; an overrunning operation
/// is cancelled and left to finish on its own thread.
KeyringOutcome run_bounded(Operation operation, std::chrono::milliseconds limit) {
    // Both the waiter and the detached thread hold the shared_ptr, so an operation outliving the
    // wait still writes into live memory.
    struct Shared {
        CancellableHandle cancellable;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Answer> answer;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, operation = std::move(operation)] {
        Answer result = operation(shared->cancellable.get());
        // The answer is stored and notified under the mutex, so the waiter's predicate cannot miss
        // it.
        std::lock_guard lock(shared->mutex);
        shared->answer = std::move(result);
        shared->done.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    // The predicate also covers an answer that arrived before the wait began, and spurious
    // wakeups.
    if (!shared->done.wait_for(lock, limit, [&] { return shared->answer.has_value(); })) {
        // The mutex is released before cancelling, so the worker can still take it to store its
        // late answer, which is then dropped.
        lock.unlock();
        g_cancellable_cancel(shared->cancellable.get());
        return report(timed_out(limit));
    }
    return report(std::move(*shared->answer));
}

// GCC 12 mishandles temporaries (lambdas, conversions to std::function) built inside a co_await
// expression, so every callable is a named local before it is awaited.
boost::asio::awaitable<KeyringOutcome> run_bounded_async(Operation operation, std::chrono::milliseconds limit) {
    // The cancellable is shared between the coroutine and the job, so it stays alive whichever
    // finishes last.
    auto cancellable = std::make_shared<CancellableHandle>();
    auto job = [cancellable, operation = std::move(operation)] { return operation(cancellable->get()); };
    auto result = co_await tarnwick::rt::run_blocking(std::move(job), limit);
    // An empty result means `run_blocking` gave up at the limit; the job is then cancelled and
    // left to finish.
    if (!result) {
        g_cancellable_cancel(cancellable->get());
        co_return report(timed_out(limit));
    }
    co_return report(std::move(*result));
}

}  // namespace

KeyringOutcome keyring_read_sync(std::chrono::milliseconds limit) { return run_bounded(read_now, limit); }

KeyringOutcome keyring_set_sync(const std::string& key, std::chrono::milliseconds limit) {
    // The key is captured by copy because the detached thread may outlive the caller's reference.
    return run_bounded([key](GCancellable* c) { return set_now(key, c); }, limit);
}

KeyringOutcome keyring_delete_sync(std::chrono::milliseconds limit) { return run_bounded(delete_now, limit); }

boost::asio::awaitable<KeyringOutcome> keyring_read(std::chrono::milliseconds limit) {
    Operation operation = read_now;
    co_return co_await run_bounded_async(std::move(operation), limit);
}

boost::asio::awaitable<KeyringOutcome> keyring_set(std::string key, std::chrono::milliseconds limit) {
    Operation operation = [key = std::move(key)](GCancellable* c) { return set_now(key, c); };
    co_return co_await run_bounded_async(std::move(operation), limit);
}

boost::asio::awaitable<KeyringOutcome> keyring_delete(std::chrono::milliseconds limit) {
    Operation operation = delete_now;
    co_return co_await run_bounded_async(std::move(operation), limit);
}

// Every status other than ok, including locked and timed_out, becomes absent.
std::optional<std::string> keyring_get_sync(std::chrono::milliseconds limit) {
    auto outcome = keyring_read_sync(limit);
    if (outcome.status != KeyringStatus::ok) return std::nullopt;
    return std::move(outcome.key);
}

namespace detail {
void reset_keyring_warning() { warned.store(false); }
void disconnect_secret_service() { secret_service_disconnect(); }
}  // namespace detail

}  // namespace tarnwick_gui
