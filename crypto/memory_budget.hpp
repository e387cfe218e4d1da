#pragma once
// A process-wide budget for memory-hard derivations.
//
// Every Argon2id run borrows its memory size from the budget before it
// allocates and gives it back when done, so concurrent derivations (web
// requests, above all) never add up to more than the machine can hold.
// A run that does not fit waits for its turn; none fails for lack of room.
// Turns are taken strictly in order of arrival, so a large run is never
// starved by a stream of small ones; a run larger than the whole budget
// waits until nothing else is held and then runs alone.
//
// A caller that must not block (a request awaiting its turn as a coroutine)
// queues with acquireAsync instead, in the same line; and a thread that
// already holds a lease for its work (a compute-pool job) lets its runs draw
// on it through Prepaid, so that they never wait on that thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace zuv41::crypto {

// Share of the machine's available memory the process-wide budget takes,
// as numerator / denominator, and the least it ever takes.
inline constexpr std::uint64_t kMemoryBudgetShareNumerator = 1;
inline constexpr std::uint64_t kMemoryBudgetShareDenominator = 4;
inline constexpr std::uint64_t kMemoryBudgetFloorKiB = 320 * 1024;  // one 256 MiB and one 64 MiB run

class MemoryBudget {
public:
    // Holds its share of the budget until it dies or is released.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : budget_(other.budget_), kib_(other.kib_) { other.budget_ = nullptr; }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

        void release() noexcept;
        [[nodiscard]] std::uint64_t kib() const noexcept { return budget_ != nullptr ? kib_ : 0; }

    private:
        friend class MemoryBudget;
        Lease(MemoryBudget* budget, std::uint64_t kib) : budget_(budget), kib_(kib) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t kib_ = 0;
    };

    explicit MemoryBudget(std::uint64_t capacityKiB) : capacity_(capacityKiB) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Marks the calling thread as holding `lease` for its runs while it
    // lives: acquireForRun then takes nothing more for a run that fits in it.
    class Prepaid {
    public:
        explicit Prepaid(const Lease& lease) noexcept;
        ~Prepaid();
        Prepaid(const Prepaid&) = delete;
        Prepaid& operator=(const Prepaid&) = delete;

    private:
        const Lease* previous_;
    };

    // Waits for this caller's turn and for room, then holds `kib`.
    [[nodiscard]] Lease acquire(std::uint64_t kib);

    // Queues for `kib` in the same line as acquire() without waiting:
    // `granted` gets the lease once it is this caller's turn and there is
    // room, on the thread that made the room (on this one when there is room
    // at once). `owner` names the caller for cancelWaiting.
    void acquireAsync(std::uint64_t kib, std::move_only_function<void(Lease)> granted, const void* owner = nullptr);

    // Takes out of the line every caller queued by acquireAsync with this
    // owner, dropping their `granted` uncalled (an owner going away).
    void cancelWaiting(const void* owner);

    // The lease for one run of `kib`: nothing, when a Prepaid lease of this
    // budget on the calling thread covers it; acquire(kib) otherwise.
    [[nodiscard]] Lease acquireForRun(std::uint64_t kib);

    // Changes the size; waiting callers are looked at again.
    void setCapacity(std::uint64_t kib);
    [[nodiscard]] std::uint64_t capacity() const;
    // What is held at this moment.
    [[nodiscard]] std::uint64_t held() const;
    // The most ever held at once since construction or resetPeak().
    [[nodiscard]] std::uint64_t peakHeld() const;
    void resetPeak();
    // Callers waiting for their turn.
    [[nodiscard]] std::uint64_t waiting() const;

private:
    // One caller in line: a blocked acquire() (its `ready` flag) or an
    // acquireAsync() (its `granted`).
    struct Waiter {
        std::uint64_t kib = 0;
        bool* ready = nullptr;
        std::move_only_function<void(Lease)> granted;
        const void* owner = nullptr;
    };
    struct Grant {
        std::move_only_function<void(Lease)> granted;
        Lease lease;
    };

    void give(std::uint64_t kib) noexcept;
    // Under the lock: lets in the callers at the head of the line that fit,
    // in order; the asynchronous ones are added to `grants`, to be called
    // once the lock is let go.
    void serve(std::vector<Grant>& grants);
    [[nodiscard]] bool fits(std::uint64_t kib) const;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t capacity_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::deque<Waiter> line_;
};

// The machine's available memory in KiB: the least of MemAvailable (or, when
// that cannot be read, physical memory) and the control group's limit.
[[nodiscard]] std::uint64_t availableMemoryKiB();

// The share of availableMemoryKiB() the process-wide budget starts with.
[[nodiscard]] std::uint64_t defaultMemoryBudgetKiB();

// The budget every Argon2id run of the process draws on; sized on first use.
MemoryBudget& argon2MemoryBudget();

}  // namespace zuv41::crypto
