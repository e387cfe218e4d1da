#pragma once
// The bound on the tables of pending requests (logins, setups, mnemonic
// sessions): each holds memory, and most a timer, for minutes, so an
// outside caller could otherwise grow them without end. Past its bound a
// table refuses new entries and the route answers 503 with
// kTooManyPendingRequests; replacing an entry never counts against it.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv41::web::http {

inline constexpr std::string_view kTooManyPendingRequests = "Too many pending requests";

// Inserts or replaces `key` in `entries` unless that would make it hold more
// than `limit` entries. When the table is full, the entries expired at `now`
// (now > ExpiresAt) are taken out first and added to `expired`, for the
// caller to close down: an expired entry never keeps a new one out. False
// when refused; the table is then unchanged but for the expired entries.
template <class Map, class Key, class TimePoint>
bool storeWithinLimit(Map& entries, std::size_t limit, Key&& key, typename Map::mapped_type value, TimePoint now,
                      std::vector<typename Map::mapped_type>& expired) {
    if (entries.size() >= limit && !entries.contains(key)) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second && now > it->second->ExpiresAt) {
                expired.push_back(std::move(it->second));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        if (entries.size() >= limit) return false;
    }
    entries.insert_or_assign(std::forward<Key>(key), std::move(value));
    return true;
}

// A concurrent map from code to a pending request (`Value` has Code and
// ExpiresAt), bounded by storeWithinLimit.
template <class Value>
class PendingTable {
public:
    using Entry = std::shared_ptr<Value>;

    explicit PendingTable(std::size_t limit) : limit_(limit) {}

    [[nodiscard]] Entry lookup(std::string_view code) const {
        std::lock_guard guard(lock_);
        auto found = entries_.find(code);
        return found == entries_.end() ? nullptr : found->second;
    }
    // Stores under entry->Code, replacing any entry stored there.
    void store(Entry entry) {
        std::lock_guard guard(lock_);
        std::string code = entry->Code;
        entries_.insert_or_assign(std::move(code), std::move(entry));
    }
    // Stores as store() does unless the table holds limit() entries (entries
    // expired at `now` are first removed and added to `expired`, for the
    // caller to close); false when refused.
    template <class TimePoint>
    [[nodiscard]] bool storeWithinLimit(Entry entry, TimePoint now, std::vector<Entry>& expired) {
        std::lock_guard guard(lock_);
        std::string code = entry->Code;
        return http::storeWithinLimit(entries_, limit_, std::move(code), std::move(entry), now, expired);
    }
    // At most this many entries are stored by storeWithinLimit.
    [[nodiscard]] std::size_t limit() const {
        std::lock_guard guard(lock_);
        return limit_;
    }
    void setLimit(std::size_t limit) {
        std::lock_guard guard(lock_);
        limit_ = limit;
    }
    // Removes the entry and hands it back; null when the code was not there
    // (so only one of several racing removers gets it).
    Entry removeAndReturn(std::string_view code) {
        std::lock_guard guard(lock_);
        auto found = entries_.find(code);
        if (found == entries_.end()) return nullptr;
        Entry entry = std::move(found->second);
        entries_.erase(found);
        return entry;
    }
    // Removes the entry stored under `code` if it is `entry`; true when it
    // was removed by this call.
    bool remove(std::string_view code, const Entry& entry) {
        std::lock_guard guard(lock_);
        auto found = entries_.find(code);
        if (found == entries_.end() || found->second != entry) return false;
        entries_.erase(found);
        return true;
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard guard(lock_);
        return entries_.size();
    }
    void clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t limit_;
};

}  // namespace zuv41::web::http
