#include "web/broker/pending_auth.hpp"

#include <utility>

#include "web/http/pending_limit.hpp"

namespace zuv41::web::broker {

ResultChannel::Offer ResultChannel::offer(AuthResult result) {
    std::lock_guard guard(lock_);
    if (closed_ || slot_) return Offer::Full;
    slot_ = std::move(result);
    return Offer::Taken;
}

std::optional<AuthResult> ResultChannel::tryTake() {
    std::lock_guard guard(lock_);
    // A closed channel hands nothing over, even a result offered before the
    // close: the login it belonged to is gone.
    if (closed_) return std::nullopt;
    std::optional<AuthResult> taken = std::move(slot_);
    slot_.reset();
    return taken;
}

bool ResultChannel::close() {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    closed_ = true;
    return true;
}

bool ResultChannel::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

PendingAuthTable::Entry PendingAuthTable::lookup(std::string_view code) const {
    std::lock_guard guard(lock_);
    auto found = entries_.find(code);
    return found == entries_.end() ? nullptr : found->second;
}

void PendingAuthTable::store(Entry entry) {
    std::lock_guard guard(lock_);
    std::string code = entry->Code;
    entries_.insert_or_assign(std::move(code), std::move(entry));
}

bool PendingAuthTable::storeWithinLimit(Entry entry, TimePoint now, std::vector<Entry>& expired) {
    std::lock_guard guard(lock_);
    std::string code = entry->Code;
    return http::storeWithinLimit(entries_, limit_, std::move(code), std::move(entry), now, expired);
}

std::size_t PendingAuthTable::limit() const {
    std::lock_guard guard(lock_);
    return limit_;
}

void PendingAuthTable::setLimit(std::size_t limit) {
    std::lock_guard guard(lock_);
    limit_ = limit;
}

PendingAuthTable::Entry PendingAuthTable::removeAndReturn(std::string_view code) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(code);
    if (found == entries_.end()) return nullptr;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
}

std::size_t PendingAuthTable::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void PendingAuthTable::clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
}

PendingAuthTable& pendingAuths() {
    // Never destroyed: a timer or a request thread may still reach it while
    // the process exits.
    static PendingAuthTable* const table = new PendingAuthTable;
    return *table;
}

}  // namespace zuv41::web::broker
