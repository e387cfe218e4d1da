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
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

    // Waits for this caller's turn and for room, then holds `kib`.
    [[nodiscard]] Lease acquire(std::uint64_t kib);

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
    void give(std::uint64_t kib) noexcept;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t capacity_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t nextTicket_ = 0;  // handed to the next caller
    std::uint64_t serving_ = 0;     // the ticket whose turn it is
};

// The machine's available memory in KiB: the least of MemAvailable (or, when
// that cannot be read, physical memory) and the control group's limit.
[[nodiscard]] std::uint64_t availableMemoryKiB();

// The share of availableMemoryKiB() the process-wide budget starts with.
[[nodiscard]] std::uint64_t defaultMemoryBudgetKiB();

// The budget every Argon2id run of the process draws on; sized on first use.
MemoryBudget& argon2MemoryBudget();

}  // namespace zuv41::crypto
