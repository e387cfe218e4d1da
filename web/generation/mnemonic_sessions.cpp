/*
 * Implements the session store: a mutex-guarded map held through a shared_ptr, so that removal
 * callbacks can hold weak references, plus a separately locked timer-queue pointer.
 */
#include "web/generation/mnemonic_sessions.hpp"

#include <utility>

#include "crypto/secure.hpp"

namespace zuv41::web::generation {

void MnemonicSessionStore::Entries::erase(std::string_view key) {
    std::lock_guard guard(lock);
    if (auto it = map.find(key); it != map.end()) {
        // Wiped before erasing, while the map still owns the text.
        crypto::wipe(it->second);
        map.erase(it);
    }
}

MnemonicSessionStore::MnemonicSessionStore(TimerQueue& timers)
    : entries_(std::make_shared<Entries>()), timers_(&timers) {}

MnemonicSessionStore::~MnemonicSessionStore() { clear(); }

void MnemonicSessionStore::store(const std::string& key, std::string_view mnemonic) {
    {
        std::lock_guard guard(entries_->lock);
        // operator[] creates an empty slot for a new key; an existing mnemonic is wiped before the
        // new one overwrites it.
        std::string& slot = entries_->map[key];
        crypto::wipe(slot);
        slot.assign(mnemonic);
    }
    TimerQueue* timers = nullptr;
    {
        // Read under its own lock because setTimers may swap the pointer; after is then called
        // outside both locks.
        std::lock_guard guard(timersLock_);
        timers = timers_;
    }
    // Captures a weak pointer and a copy of the key; once the store is gone, lock yields null and
    // the callback does nothing.
    timers->after(kMnemonicSessionLifetime, [weak = std::weak_ptr<Entries>(entries_), key] {
        if (auto entries = weak.lock()) entries->erase(key);
    });
}

std::optional<std::string> MnemonicSessionStore::load(std::string_view key) const {
    std::lock_guard guard(entries_->lock);
    // Returns a copy, so the entry stays in place after reading.
    if (auto it = entries_->map.find(key); it != entries_->map.end()) return it->second;
    return std::nullopt;
}

void MnemonicSessionStore::remove(std::string_view key) { entries_->erase(key); }

std::size_t MnemonicSessionStore::size() const {
    std::lock_guard guard(entries_->lock);
    return entries_->map.size();
}

void MnemonicSessionStore::clear() {
    std::lock_guard guard(entries_->lock);
    for (auto& [key, mnemonic] : entries_->map) crypto::wipe(mnemonic);
    entries_->map.clear();
}

void MnemonicSessionStore::setTimers(TimerQueue& timers) {
    std::lock_guard guard(timersLock_);
    timers_ = &timers;
}

MnemonicSessionStore& mnemonicSessions() {
    // Never destroyed: request threads may still use it while the process exits.
    static auto* const sessions = new MnemonicSessionStore(processTimers());
    return *sessions;
}

// Header-only tokens give "", so all such requests share one session entry.
std::string sessionKey(const Request& req) { return req.param("token"); }

}  // namespace zuv41::web::generation
