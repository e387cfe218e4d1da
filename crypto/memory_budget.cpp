/*
 * Implements the first-come line behind MemoryBudget and sizes the process-wide budget from what
 * the machine reports. Every change in room (a new caller, a lease given back, a new capacity, a
 * cancellation) runs serve() under lock_. serve() admits callers from the head of line_ while they
 * fit. Blocked acquire() callers are woken through changed_, while the callbacks of asynchronous
 * callers are collected and run by deliver() only after lock_ is let go. A Lease returns its kib
 * through give(), which serves the line again. A thread_local pointer set by Prepaid lets
 * acquireForRun skip the line for runs that fit in a lease the thread already holds.
 */
#include "crypto/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zuv41::crypto {
namespace {

// Skips leading spaces and tabs, then reads decimal digits: " 12345 kB" gives 12345. Text with no
// leading digit, or a value beyond 64 bits, gives nullopt.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// "MemAvailable:   12345 kB" of /proc/meminfo.
std::optional<std::uint64_t> memAvailableKiB() {
    // If the file cannot be opened, the first getline fails and the result is nullopt.
    std::ifstream in("/proc/meminfo");
    std::string line;
    constexpr std::string_view kKey = "MemAvailable:";
    while (std::getline(in, line)) {
        if (line.starts_with(kKey)) return parseNumber(std::string_view(line).substr(kKey.size()));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> physicalMemoryKiB() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    // Divides before multiplying. For example, 4,000,000 pages of 4096 bytes give 4,000,000 / 1024
    // = 3906, times 4096 = 15,998,976 KiB.
    return static_cast<std::uint64_t>(pages) / 1024 * static_cast<std::uint64_t>(pageSize);
}

// The memory limit of the control group we run in, when one is set.
std::optional<std::uint64_t> cgroupLimitKiB() {
    // Tries the cgroup v2 file first, then the v1 one. The first file that reads as a number
    // decides; both files hold bytes, hence the division by 1024.
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream in(path);
        std::string text;
        // Reads only the first whitespace-separated token; a missing file and the v2 "max" value
        // (no limit) both move on to the next path.
        if (!(in >> text) || text == "max") continue;
        if (auto bytes = parseNumber(text)) return *bytes / 1024;
    }
    return std::nullopt;
}

}  // namespace

// Gives back this lease's own share before taking the other's, and leaves the source empty so its
// destructor gives nothing back.
MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        kib_ = other.kib_;
        other.budget_ = nullptr;
    }
    return *this;
}

// A null budget_ marks an empty, moved-from or already released lease, so calling this more than
// once returns the share only once.
void MemoryBudget::Lease::release() noexcept {
    if (budget_ == nullptr) return;
    budget_->give(kib_);
    budget_ = nullptr;
}

// Example with capacity 327,680 and held 262,144: the room is 65,536, so a 65,536 KiB run fits and
// a 131,072 KiB one waits. The min keeps the subtraction from wrapping when setCapacity has shrunk
// the capacity below what is held.
bool MemoryBudget::fits(std::uint64_t kib) const {
    // A run larger than the whole budget fits once nothing is held, and
    // then runs alone rather than never.
    return held_ == 0 || kib <= capacity_ - std::min(held_, capacity_);
}

void MemoryBudget::serve(std::vector<Grant>& grants) {
    bool woke = false;
    // Stops at the first caller that does not fit, even if later ones would: with 100 MiB free and
    // a line of [200 MiB, 10 MiB], nobody is admitted. This is what keeps arrival order strict.
    while (!line_.empty() && fits(line_.front().kib)) {
        Waiter next = std::move(line_.front());
        line_.pop_front();
        held_ += next.kib;
        peak_ = std::max(peak_, held_);
        // A blocked acquire() gets only its flag set, and builds its own Lease once it wakes. An
        // asynchronous caller gets a Lease built here, which gives the kib back when it is
        // dropped.
        if (next.ready != nullptr) {
            *next.ready = true;
            woke = true;
        } else {
            grants.push_back(Grant{std::move(next.granted), Lease(this, next.kib)});
        }
    }
    // One broadcast covers every blocked caller admitted in this pass; each one wakes and checks
    // its own ready flag.
    if (woke) changed_.notify_all();
}

namespace {

// Hands the leases over outside the lock (a callback may give its lease
// back at once).
template <class Grants>
void deliver(Grants& grants) {
    for (auto& grant : grants) grant.granted(std::move(grant.lease));
    grants.clear();
}

}  // namespace

// ready lives on this stack frame. serve() removes the waiter from the line before setting the
// flag through its pointer, so the pointer is never used after this call returns.
MemoryBudget::Lease MemoryBudget::acquire(std::uint64_t kib) {
    std::vector<Grant> grants;
    bool ready = false;
    std::unique_lock lock(lock_);
    Waiter waiter;
    waiter.kib = kib;
    waiter.ready = &ready;
    line_.push_back(std::move(waiter));
    serve(grants);
    // This caller's arrival can only admit callers queued before it, when they fit now. Their
    // callbacks are delivered with the lock dropped, and the lock is taken again before waiting.
    if (!grants.empty()) {
        lock.unlock();
        deliver(grants);
        lock.lock();
    }
    // serve() has already added kib to held_ when ready turns true; the Lease built here carries
    // that count, to be given back once.
    changed_.wait(lock, [&] { return ready; });
    return Lease(this, kib);
}

void MemoryBudget::acquireAsync(std::uint64_t kib, std::move_only_function<void(Lease)> granted,
                                const void* owner) {
    std::vector<Grant> grants;
    {
        std::lock_guard lock(lock_);
        Waiter waiter;
        waiter.kib = kib;
        waiter.granted = std::move(granted);
        waiter.owner = owner;
        line_.push_back(std::move(waiter));
        serve(grants);
    }
    deliver(grants);
}

// Only asynchronous waiters (those with a null ready) are removed; a blocked acquire() with the
// same owner stays in line.
void MemoryBudget::cancelWaiting(const void* owner) {
    std::vector<Grant> grants;
    std::vector<std::move_only_function<void(Lease)>> dropped;
    {
        std::lock_guard lock(lock_);
        for (auto it = line_.begin(); it != line_.end();) {
            if (it->ready == nullptr && it->owner == owner) {
                dropped.push_back(std::move(it->granted));
                it = line_.erase(it);
            } else {
                ++it;
            }
        }
        // A large caller leaving the head of the line may let others in.
        serve(grants);
    }
    // The dropped callbacks are destroyed here, after lock_ is released, so anything their
    // destruction does runs without the lock held.
    dropped.clear();
    deliver(grants);
}

namespace {

// The lease the calling thread's runs draw on (MemoryBudget::Prepaid).
thread_local const MemoryBudget::Lease* prepaidLease = nullptr;

}  // namespace

// Saves the thread's previous pointer so that nested Prepaid objects, destroyed in reverse order,
// restore the outer lease.
MemoryBudget::Prepaid::Prepaid(const Lease& lease) noexcept : previous_(prepaidLease) { prepaidLease = &lease; }

MemoryBudget::Prepaid::~Prepaid() { prepaidLease = previous_; }

MemoryBudget::Lease MemoryBudget::acquireForRun(std::uint64_t kib) {
    // Each run is compared with the whole prepaid lease on its own; runs are not added up. A
    // prepaid lease that has been released has a null budget_ and fails the check. The returned
    // empty Lease gives nothing back.
    if (prepaidLease != nullptr && prepaidLease->budget_ == this && kib <= prepaidLease->kib_) return Lease();
    return acquire(kib);
}

void MemoryBudget::give(std::uint64_t kib) noexcept {
    std::vector<Grant> grants;
    {
        std::lock_guard lock(lock_);
        // Shrinking held_ may let the head of the line in; the grants are delivered after
        // unlocking, because a callback may give its lease back at once and re-enter give().
        held_ -= kib;
        serve(grants);
    }
    deliver(grants);
}

void MemoryBudget::setCapacity(std::uint64_t kib) {
    std::vector<Grant> grants;
    {
        std::lock_guard lock(lock_);
        // Shrinking the capacity recalls nothing already held; it only holds back later callers
        // until enough is given back.
        capacity_ = kib;
        serve(grants);
    }
    deliver(grants);
}

std::uint64_t MemoryBudget::capacity() const {
    std::lock_guard lock(lock_);
    return capacity_;
}

std::uint64_t MemoryBudget::held() const {
    std::lock_guard lock(lock_);
    return held_;
}

std::uint64_t MemoryBudget::peakHeld() const {
    std::lock_guard lock(lock_);
    return peak_;
}

void MemoryBudget::resetPeak() {
    std::lock_guard lock(lock_);
    // Resets to what is held now, not to zero, so the peak never reads below current usage.
    peak_ = held_;
}

std::uint64_t MemoryBudget::waiting() const {
    std::lock_guard lock(lock_);
    return line_.size();
}

std::uint64_t availableMemoryKiB() {
    // MemAvailable is used when it can be read, physical memory otherwise, and 0 when neither can.
    std::uint64_t available = memAvailableKiB().or_else(physicalMemoryKiB).value_or(0);
    // Example: MemAvailable 16,000,000 KiB under a cgroup limit of 2,097,152 KiB gives 2,097,152.
    // When nothing else was readable, the limit is taken alone.
    if (auto limit = cgroupLimitKiB()) available = available == 0 ? *limit : std::min(available, *limit);
    return available;
}

std::uint64_t defaultMemoryBudgetKiB() {
    const std::uint64_t available = availableMemoryKiB();
    // Example: 8,388,608 KiB available gives 8,388,608 / 4 * 1 = 2,097,152 KiB.
    const std::uint64_t share = available / kMemoryBudgetShareDenominator * kMemoryBudgetShareNumerator;
    // When availability reads as 0, or as anything under 1,310,720 KiB, the budget is the 327,680
    // KiB floor.
    return std::max(share, kMemoryBudgetFloorKiB);
}

MemoryBudget& argon2MemoryBudget() {
    // Never destroyed: derivations on other threads may still be running
    // while the process exits.
    static MemoryBudget* const budget = new MemoryBudget(defaultMemoryBudgetKiB());
    return *budget;
}

}  // namespace zuv41::crypto
