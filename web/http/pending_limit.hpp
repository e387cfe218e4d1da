#pragma once
// The bound on the tables of pending requests (logins, setups, mnemonic
// sessions): each holds memory, and most a timer, for minutes, so an
// outside caller could otherwise grow them without end. Past its bound a
// table refuses new entries and the route answers 503 with
// kTooManyPendingRequests; replacing an entry never counts against it.
#include <cstddef>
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

}  // namespace zuv41::web::http
