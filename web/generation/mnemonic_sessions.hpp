#pragma once
// Mnemonic sessions: the base identity mnemonics the generation routes keep
// on the service, by session key (the request's `token` query value; "" when
// the token came in the header only), so that identities can be derived from
// them without the mnemonic ever leaving the service.
//
// Every store replaces the key's entry and schedules one removal of that key
// thirty minutes later. A removal deletes whatever the entry holds when it
// fires: storing again does not put off the removal an earlier store set.
// Reading neither removes nor extends an entry. Mnemonics are wiped from
// memory when their entry is replaced or removed.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/request.hpp"

#include "web/http/timer_queue.hpp"

namespace zuv41::web::generation {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

inline constexpr std::chrono::minutes kMnemonicSessionLifetime{30};

class MnemonicSessionStore {
public:
    // The queue must outlive the store.
    explicit MnemonicSessionStore(TimerQueue& timers);
    ~MnemonicSessionStore();
    MnemonicSessionStore(const MnemonicSessionStore&) = delete;
    MnemonicSessionStore& operator=(const MnemonicSessionStore&) = delete;

    // Replaces the key's entry and schedules its removal.
    void store(const std::string& key, std::string_view mnemonic);
    // A copy of the key's mnemonic (the caller wipes it), or nothing.
    [[nodiscard]] std::optional<std::string> load(std::string_view key) const;
    // Deletes the key's entry, whatever it holds.
    void remove(std::string_view key);

    [[nodiscard]] std::size_t size() const;
    // Drops every entry (removals already scheduled still fire, harmlessly).
    void clear();
    // The service later stores schedule their removals on.
    void setTimers(TimerQueue& timers);

private:
    struct Entries {
        mutable std::mutex lock;
        std::map<std::string, std::string, std::less<>> map;
        void erase(std::string_view key);
    };

    // Shared with the scheduled removals, which may fire after the store
    // has gone; they then find nothing to do.
    std::shared_ptr<Entries> entries_;
    mutable std::mutex timersLock_;
    TimerQueue* timers_;
};

// The process's sessions, removed on processTimers().
MnemonicSessionStore& mnemonicSessions();

// The session key of a request: its `token` query value, "" when there is none.
[[nodiscard]] std::string sessionKey(const Request& req);

}  // namespace zuv41::web::generation
