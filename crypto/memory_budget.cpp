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

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// "MemAvailable:   12345 kB" of /proc/meminfo.
std::optional<std::uint64_t> memAvailableKiB() {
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
    return static_cast<std::uint64_t>(pages) / 1024 * static_cast<std::uint64_t>(pageSize);
}

// The memory limit of the control group we run in, when one is set.
std::optional<std::uint64_t> cgroupLimitKiB() {
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream in(path);
        std::string text;
        if (!(in >> text) || text == "max") continue;
        if (auto bytes = parseNumber(text)) return *bytes / 1024;
    }
    return std::nullopt;
}

}  // namespace

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        kib_ = other.kib_;
        other.budget_ = nullptr;
    }
    return *this;
}

void MemoryBudget::Lease::release() noexcept {
    if (budget_ == nullptr) return;
    budget_->give(kib_);
    budget_ = nullptr;
}

MemoryBudget::Lease MemoryBudget::acquire(std::uint64_t kib) {
    std::unique_lock lock(lock_);
    const std::uint64_t ticket = nextTicket_++;
    // Only the caller whose turn it is may take room; it takes it when the
    // room is there, or when nothing is held (a run larger than the whole
    // budget then runs alone rather than never).
    changed_.wait(lock, [&] { return ticket == serving_ && (held_ == 0 || kib <= capacity_ - std::min(held_, capacity_)); });
    held_ += kib;
    peak_ = std::max(peak_, held_);
    ++serving_;
    // The next in line may fit as well.
    changed_.notify_all();
    return Lease(this, kib);
}

void MemoryBudget::give(std::uint64_t kib) noexcept {
    {
        std::lock_guard lock(lock_);
        held_ -= kib;
    }
    changed_.notify_all();
}

void MemoryBudget::setCapacity(std::uint64_t kib) {
    {
        std::lock_guard lock(lock_);
        capacity_ = kib;
    }
    changed_.notify_all();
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
    peak_ = held_;
}

std::uint64_t MemoryBudget::waiting() const {
    std::lock_guard lock(lock_);
    return nextTicket_ - serving_;
}

std::uint64_t availableMemoryKiB() {
    std::uint64_t available = memAvailableKiB().or_else(physicalMemoryKiB).value_or(0);
    if (auto limit = cgroupLimitKiB()) available = available == 0 ? *limit : std::min(available, *limit);
    return available;
}

std::uint64_t defaultMemoryBudgetKiB() {
    const std::uint64_t available = availableMemoryKiB();
    const std::uint64_t share = available / kMemoryBudgetShareDenominator * kMemoryBudgetShareNumerator;
    return std::max(share, kMemoryBudgetFloorKiB);
}

MemoryBudget& argon2MemoryBudget() {
    // Never destroyed: derivations on other threads may still be running
    // while the process exits.
    static MemoryBudget* const budget = new MemoryBudget(defaultMemoryBudgetKiB());
    return *budget;
}

}  // namespace zuv41::crypto
