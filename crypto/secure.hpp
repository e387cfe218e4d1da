#pragma once
// Buffers for secrets: they overwrite their contents with zeros when they die.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "crypto/bytes.hpp"

namespace zuv41::crypto {

// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;
// Overwrites the text's characters with zeros and empties it.
void wipe(std::string& text) noexcept;
// Overwrites and empties a byte vector.
void wipe(Bytes& bytes) noexcept;

// A fixed-size heap buffer for secret bytes, wiped on destruction.
// Move-only; it never reallocates, so no stale copy is left behind.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : bytes_(size) {}
    explicit SecureBytes(ByteView from) : bytes_(from.begin(), from.end()) {}
    // Takes ownership of the vector's storage (no copy is made).
    static SecureBytes adopt(Bytes&& from) noexcept {
        SecureBytes out;
        out.bytes_ = std::move(from);
        return out;
    }
    ~SecureBytes() { wipe(bytes_); }

    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    ByteView view() const noexcept { return bytes_; }
    operator ByteView() const noexcept { return bytes_; }
    auto begin() const noexcept { return bytes_.begin(); }
    auto end() const noexcept { return bytes_.end(); }

    // Wipes now and leaves the buffer empty.
    void clear() noexcept { wipe(bytes_); }

private:
    Bytes bytes_;
};

// Wipes a text when the guard goes out of scope.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
    ~WipeOnExit() { wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

// An allocator that wipes every block it gives back: for buffers that grow
// by moving to a larger block and may have held secret bytes (a connection's
// read buffer holds request bodies).
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept { return true; }
};

}  // namespace zuv41::crypto
