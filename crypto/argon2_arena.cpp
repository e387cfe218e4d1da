/*
 * Supplies reusable anonymous memory regions for Argon2id runs. take() hands out the smallest idle
 * region that fits, or maps a new one after unmapping idle regions to keep within a limit. Each
 * Lease's destructor calls give(), which wipes the bytes that were asked for and returns the
 * region to the idle list with a timestamp; releaseIdle() later unmaps regions that have sat idle
 * too long. lock_ guards idle_ and held_ (the bytes of leased regions), and every munmap and mmap
 * runs after the lock is dropped.
 */
#include "crypto/argon2_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "crypto/secure.hpp"

namespace zuv41::crypto {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t pageSize() {
    // Queried once and cached for the life of the process.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// Maps `size` bytes; regions of a huge page or more are aligned to one and
// asked to be backed by huge pages.
Result<void*> mapRegion(std::size_t size) {
    const bool huge = size >= kHugePage;
    // One extra huge page is mapped so that an aligned start is sure to fall inside. For example,
    // with size 4 MiB the span is 6 MiB; if start sits 1 MiB past a 2 MiB boundary, 1 MiB is
    // trimmed from each end.
    const std::size_t span = huge ? size + kHugePage : size;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return fail("cannot map {} bytes: {}", size, std::strerror(errno));
    if (!huge) return mapped;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const std::size_t tail = start + span - (aligned + size); tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    }
    // Only advice: without huge pages the region works the same.
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

ArenaPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->give(data_, size_, used_);
}

ArenaPool::~ArenaPool() {
    for (const Region& region : idle_) ::munmap(region.data, region.size);
}

Result<ArenaPool::Lease> ArenaPool::take(std::size_t bytes, std::size_t limitBytes) {
    // Requests of 2 MiB or more round up to whole huge pages, so 3 MiB becomes 4 MiB; smaller
    // requests round to the system page size. The rounded size passes mapRegion's huge test
    // exactly when `bytes` does.
    const std::size_t size = roundUp(bytes, bytes >= kHugePage ? kHugePage : pageSize());
    std::vector<Region> unmap;
    std::unique_lock lock(lock_);
    // The smallest idle region that fits.
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->size >= size && (best == idle_.end() || it->size < best->size)) best = it;
    }
    if (best != idle_.end()) {
        const Region region = *best;
        idle_.erase(best);
        held_ += region.size;
        // `used` is the unrounded request, so give() wipes only those bytes and not the whole
        // region.
        return Lease(this, region.data, region.size, bytes);
    }
    // None fits: make room within the limit by dropping idle regions, the
    // largest first, then map a new one.
    std::sort(idle_.begin(), idle_.end(), [](const Region& a, const Region& b) { return a.size < b.size; });
    std::size_t idleTotal = 0;
    for (const Region& region : idle_) idleTotal += region.size;
    // Idle regions are dropped from the large end until the new region fits under the limit; if
    // none remain, the region is still mapped over the limit.
    while (!idle_.empty() && held_ + idleTotal + size > limitBytes) {
        idleTotal -= idle_.back().size;
        unmap.push_back(idle_.back());
        idle_.pop_back();
    }
    // The new size is counted before the lock is released so that concurrent takes see it; a
    // failed map undoes this below.
    held_ += size;
    lock.unlock();
    for (const Region& region : unmap) ::munmap(region.data, region.size);
    auto mapped = mapRegion(size);
    if (!mapped) {
        std::lock_guard relock(lock_);
        held_ -= size;
        return std::unexpected(mapped.error());
    }
    return Lease(this, *mapped, size, bytes);
}

void ArenaPool::give(void* data, std::size_t size, std::size_t used) noexcept {
    // The run's blocks hold derived material.
    wipe(std::span(static_cast<std::uint8_t*>(data), used));
    std::lock_guard lock(lock_);
    held_ -= size;
    idle_.push_back(Region{data, size, Clock::now()});
}

std::size_t ArenaPool::releaseIdle(Clock::duration idleFor) {
    std::vector<Region> unmap;
    {
        std::lock_guard lock(lock_);
        const auto cutoff = Clock::now() - idleFor;
        // Regions idle since the cutoff or earlier are moved to the end and then unmapped outside
        // the lock.
        auto keep = std::partition(idle_.begin(), idle_.end(), [&](const Region& r) { return r.idleSince > cutoff; });
        unmap.assign(keep, idle_.end());
        idle_.erase(keep, idle_.end());
    }
    std::size_t released = 0;
    for (const Region& region : unmap) {
        ::munmap(region.data, region.size);
        released += region.size;
    }
    return released;
}

// Counts leased regions only; idle regions are summed by idleBytes().
std::size_t ArenaPool::heldBytes() const {
    std::lock_guard lock(lock_);
    return held_;
}

std::size_t ArenaPool::idleBytes() const {
    std::lock_guard lock(lock_);
    std::size_t total = 0;
    for (const Region& region : idle_) total += region.size;
    return total;
}

ArenaPool& argon2ArenaPool() {
    // Never destroyed: a derivation on another thread may still be running
    // while the process exits.
    static ArenaPool* const pool = new ArenaPool();
    return *pool;
}

}  // namespace zuv41::crypto
