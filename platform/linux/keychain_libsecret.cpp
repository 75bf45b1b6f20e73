/*
 * Stores, replaces, reads and deletes secrets in the desktop's secret service through libsecret,
 * with results reported as the keychain's integer codes. Each public operation takes the mutex and
 * then works through private helpers that expect it to be held already. Writes look the item up
 * first, because the library's store call would create or overwrite without telling which. Callers
 * share one instance, and with it the one mutex.
 */
#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <mutex>

namespace platform::keychain {
namespace {

// One schema for every generic password of the application: the item is found by service and account.
const SecretSchema* schema() {
    // The schema name is matched along with the attributes, so changing it, or an attribute name,
    // leaves items stored earlier unfindable.
    static const SecretSchema generic = {"app.murmurly.mac.GenericPassword",
                                         SECRET_SCHEMA_NONE,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &generic;
}

// A GError freed at scope end; its code stands for the failure without its message, which may quote
// the store's reply.
struct ErrorHolder {
    // Must be null when its address is passed to libsecret, so each call gets a fresh holder.
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    int status() const { return error ? not_available : ok; }
};

class SecretServiceKeychain final : public Keychain {
public:
    int add(const Query& query, const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        auto existing = lookup(query);
        if (existing) return duplicate_item;
        // Only a clean "not found" leads on to the store; a failed lookup is returned as it is,
        // since the item may exist and would be overwritten.
        if (existing.error() != item_not_found) return existing.error();
        return store(query, secret);
    }

    int update(const Query& query, const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        auto existing = lookup(query);
        if (!existing) return existing.error();
        // Storing with the same attributes replaces the secret of the item that holds them.
        return store(query, secret);
    }

    std::expected<std::string, int> copy(const Query& query) override {
        std::lock_guard lock(m_mutex);
        return lookup(query);
    }

    int remove(const Query& query) override {
        std::lock_guard lock(m_mutex);
        ErrorHolder failure;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &failure.error, "service",
                                                      query.service.c_str(), "account", query.account.c_str(), nullptr);
        // The call returns false both on failure and when nothing matched, so the error is checked
        // first.
        if (failure.error) return failure.status();
        return removed ? ok : item_not_found;
    }

private:
    // The caller holds m_mutex, which is not recursive: calling copy() from add or update instead
    // would deadlock.
    std::expected<std::string, int> lookup(const Query& query) {
        ErrorHolder failure;
        SecretValue* value =
            secret_password_lookup_binary_sync(schema(), nullptr, &failure.error, "service", query.service.c_str(),
                                               "account", query.account.c_str(), nullptr);
        if (failure.error) return std::unexpected(failure.status());
        if (value == nullptr) return std::unexpected(item_not_found);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied by length before the unref frees the bytes, so a secret with a zero byte inside,
        // such as 4 bytes "ab\0c", comes back whole.
        std::string secret(bytes, length);
        secret_value_unref(value);
        return secret;
    }

    int store(const Query& query, const std::string& secret) {
        ErrorHolder failure;
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        // The service doubles as the item's visible label; two accounts of one service share that
        // label but stay separate items, as the attributes differ.
        gboolean stored = secret_password_store_binary_sync(
            schema(), SECRET_COLLECTION_DEFAULT, query.service.c_str(), value, nullptr, &failure.error, "service",
            query.service.c_str(), "account", query.account.c_str(), nullptr);
        secret_value_unref(value);
        if (failure.error) return failure.status();
        return stored ? ok : not_available;
    }

    // libsecret's sync calls each spin a private main context; one at a time keeps add's check-then-store whole.
    std::mutex m_mutex;
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
    static std::shared_ptr<Keychain> instance = std::make_shared<SecretServiceKeychain>();
    return instance;
}

}  // namespace platform::keychain
