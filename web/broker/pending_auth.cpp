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

PendingAuthTable& pendingAuths() {
    // Never destroyed: a timer or a request thread may still reach it while
    // the process exits.
    static PendingAuthTable* const table = new PendingAuthTable;
    return *table;
}

}  // namespace zuv41::web::broker
