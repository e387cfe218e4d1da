#pragma once
// The working memory of Argon2id runs, kept between runs.
//
// A run takes a region at least as large as it needs; when it ends the
// region is wiped and kept for the next run, so a service deriving key after
// key maps and faults in its memory once rather than on every run. Runs at
// the same time each take their own region. Regions are page-aligned, asked
// to be backed by huge pages, and given back to the system once idle for a
// while (releaseIdle, called from the service's timers).
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/shared/base/result.hpp"

namespace zuv41::crypto {

class ArenaPool {
public:
    using Clock = std::chrono::steady_clock;

    // A region held by one run; wiped and handed back when it dies.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)), data_(other.data_), size_(other.size_), used_(other.used_) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        // The first `used` bytes asked for, page-aligned.
        [[nodiscard]] void* data() const noexcept { return data_; }

    private:
        friend class ArenaPool;
        Lease(ArenaPool* pool, void* data, std::size_t size, std::size_t used)
            : pool_(pool), data_(data), size_(size), used_(used) {}
        ArenaPool* pool_ = nullptr;
        void* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t used_ = 0;
    };

    ArenaPool() = default;
    ArenaPool(const ArenaPool&) = delete;
    ArenaPool& operator=(const ArenaPool&) = delete;
    ~ArenaPool();

    // A region of at least `bytes` (zeroed). Idle regions are unmapped as
    // needed so that the memory mapped for runs and kept idle stays within
    // `limitBytes` (a run larger than that still gets its region).
    Result<Lease> take(std::size_t bytes, std::size_t limitBytes);

    // Unmaps the idle regions unused for at least `idleFor`; returns the
    // bytes given back.
    std::size_t releaseIdle(Clock::duration idleFor);

    // Bytes mapped: held by runs, and idle.
    [[nodiscard]] std::size_t heldBytes() const;
    [[nodiscard]] std::size_t idleBytes() const;

private:
    struct Region {
        void* data;
        std::size_t size;
        Clock::time_point idleSince;
    };
    void give(void* data, std::size_t size, std::size_t used) noexcept;

    mutable std::mutex lock_;
    std::vector<Region> idle_;
    std::size_t held_ = 0;
};

// The pool every Argon2id run of the process takes its memory from.
ArenaPool& argon2ArenaPool();

}  // namespace zuv41::crypto
