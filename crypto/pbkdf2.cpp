// PBKDF2-HMAC-SHA-256 (RFC 8018) on our own SHA-256 compression.
//
// The HMAC key's inner and outer pad states are computed once per call, so
// each of the iterations costs exactly two compressions: the inner hash of
// the previous value (one padded block after the pad state) and the outer
// hash of that.
#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "crypto/kdf_internal.hpp"
#include "crypto/sha256_compress.hpp"

namespace zuv41::crypto::internal {

// The per-round constants of the compression: round i adds kSha256Round[i] to its first temporary.
alignas(16) const std::uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// The chaining value every hash begun from an empty message starts from; the streams below use it
// for the key digest and for both pad blocks.
constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using State = std::array<std::uint32_t, 8>;
using Words = std::array<std::uint32_t, 16>;

// A streaming SHA-256, for the few blocks of a call that are not the
// iteration loop's fixed-length ones.
class Sha256Stream {
public:
    // start and absorbed let a stream resume after bytes already compressed. The PBKDF2 loop
    // starts from a pad state with 64 bytes counted, so the final length field covers the pad
    // block too.
    Sha256Stream(Sha256CompressFn compress, const State& start, std::uint64_t absorbed)
        : compress_(compress), state_(start), length_(absorbed) {}
    // Wipes both the chaining value and any partial block, since either may hold key-derived
    // bytes.
    ~Sha256Stream() {
        wipeObject(state_);
        wipeObject(block_);
    }
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    // Compresses each time the 64-byte block fills, so after exactly 64 bytes fill_ is 0 and
    // chain() reflects the whole input.
    void update(ByteView data) noexcept {
        for (std::uint8_t byte : data) {
            block_[fill_++] = byte;
            if (fill_ == block_.size()) compressBlock();
        }
        length_ += data.size();
    }

    // The chaining value after the whole blocks given so far.
    [[nodiscard]] const State& chain() const noexcept { return state_; }

    // Pads, compresses the last block(s) and returns the digest as words.
    State finish() noexcept {
        // Example: a 16-byte salt and the 4-byte counter after a 64-byte pad state give 84 bytes,
        // or 672 bits. 0x80 lands at index 20, fill_ becomes 21, which is not over 56, so one
        // block is compressed.
        const std::uint64_t bits = length_ * 8;
        block_[fill_++] = 0x80;
        // Example: 59 bytes in the block put 0x80 at index 59. fill_ is then 60, over 56, so the
        // block is zero-filled and compressed. compressBlock() resets fill_ to 0, so the next fill
        // zeroes a fresh block up to the length field.
        if (fill_ > 56) {
            std::fill(block_.begin() + static_cast<std::ptrdiff_t>(fill_), block_.end(), 0);
            compressBlock();
        }
        std::fill(block_.begin() + static_cast<std::ptrdiff_t>(fill_), block_.begin() + 56, 0);
        for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        compressBlock();
        return state_;
    }

private:
    // Packs the bytes big-endian into the 16 words the compression function takes, then wipes the
    // word copy.
    void compressBlock() noexcept {
        Words words;
        for (std::size_t i = 0; i < 16; ++i) {
            words[i] = std::uint32_t{block_[4 * i]} << 24 | std::uint32_t{block_[4 * i + 1]} << 16 |
                       std::uint32_t{block_[4 * i + 2]} << 8 | std::uint32_t{block_[4 * i + 3]};
        }
        compress_(state_.data(), words.data());
        wipeObject(words);
        fill_ = 0;
    }

    Sha256CompressFn compress_;
    State state_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t length_;
};

// Writes the words big-endian, as many bytes as `out` holds (at most 32).
void storeBigEndian(const State& words, std::span<std::uint8_t> out) noexcept {
    // Byte i is taken from word i / 4, most significant byte first. A 20-byte span takes words 0
    // through 4 and leaves words 5 to 7 unused.
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
    }
}

// HMAC-SHA-256's inner and outer chaining values after the padded key.
struct PadStates {
    State inner;
    State outer;
    ~PadStates() {
        wipeObject(inner);
        wipeObject(outer);
    }
};

// A password longer than 64 bytes is replaced by its 32-byte digest, zero-padded; one of 64 bytes
// or fewer is zero-padded as it is. The keyed blocks use the HMAC inner and outer pad bytes 0x36
// and 0x5c.
void computePadStates(Sha256CompressFn compress, ByteView password, PadStates& pads) noexcept {
    std::array<std::uint8_t, 64> key{};
    if (password.size() > key.size()) {
        Sha256Stream digest(compress, kInitial, 0);
        digest.update(password);
        State hashed = digest.finish();
        storeBigEndian(hashed, std::span(key).first(32));
        wipeObject(hashed);
    } else {
        std::copy(password.begin(), password.end(), key.begin());
    }
    std::array<std::uint8_t, 64> block;
    for (auto [pad, state] : {std::pair{std::uint8_t{0x36}, &pads.inner}, std::pair{std::uint8_t{0x5c}, &pads.outer}}) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = key[i] ^ pad;
        Sha256Stream stream(compress, kInitial, 0);
        // One full block leaves fill_ at 0, so chain() is the state after the keyed block, ready
        // to be resumed with 64 bytes counted.
        stream.update(block);
        *state = stream.chain();
    }
    wipeObject(block);
    wipeObject(key);
}

}  // namespace

// Expands the 16 message words into a 64-word schedule, runs 64 rounds, then adds the working
// variables back into the state.
void sha256CompressPortable(std::uint32_t* state, const std::uint32_t* words) noexcept {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = words[i];
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                 kSha256Round[i] + w[i];
        const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    // The schedule is derived from the message and may hold secret material, so it is wiped before
    // returning.
    wipeObject(w);
}

// Probed once; the static is initialized only once, even when called from several threads. The
// SHA-NI entry is listed only when the processor reports both SHA extensions and SSE4.1.
std::span<const Sha256Version> sha256Versions() {
    static const auto versions = [] {
        struct List {
            std::array<Sha256Version, 2> items{Sha256Version::portable};
            std::size_t count = 1;
        } list;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1")) {
            list.items[list.count++] = Sha256Version::shaNi;
        }
        return list;
    }();
    return std::span(versions.items).first(versions.count);
}

std::string_view versionName(Sha256Version version) {
    return version == Sha256Version::shaNi ? "shani" : "portable";
}

Result<SecureBytes> pbkdf2HmacSha256With(Sha256Version version, ByteView password, ByteView salt,
                                         std::uint32_t iterations, std::size_t length) {
    // Runs before the zero-length return below, so bad iteration counts fail even when no bytes
    // are asked for.
    if (auto checked = checkPbkdf2Arguments(password, salt, iterations, length); !checked) {
        return std::unexpected(checked.error());
    }
    SecureBytes out(length);
    if (length == 0) return out;
    // Any version other than shaNi selects the portable compression; nothing here checks that the
    // version is one listed for this processor.
    const Sha256CompressFn compress =
        version == Sha256Version::shaNi ? &sha256CompressShaNi : &sha256CompressPortable;

    PadStates pads;
    computePadStates(compress, password, pads);

    // The loop's message: the previous 32-byte value, then the padding of a
    // 96-byte message (one pad block and the value).
    Words message{};
    // Words 0 to 7 take each 32-byte value. Word 8 starts the padding, and word 15 holds the bit
    // length 768 of a 96-byte message. Both the inner hash (pad block + previous value) and the
    // outer hash (pad block + inner digest) have that length, so one padded message serves both.
    message[8] = 0x80000000;
    message[15] = (64 + 32) * 8;
    State value;
    State sum;
    State scratch;
    // Each 32-byte output block uses counter block = 1, 2, ... Example: length 40 takes 32 bytes
    // from block 1 and 8 from block 2.
    for (std::size_t offset = 0, block = 1; offset < length; offset += 32, ++block) {
        // U1 = HMAC(password, salt || INT(block)).
        Sha256Stream inner(compress, pads.inner, 64);
        inner.update(salt);
        const std::array<std::uint8_t, 4> counter = {
            static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
            static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        inner.update(counter);
        // This is the inner digest of U1, not U1 itself; round 0 still needs the outer
        // compression.
        value = inner.finish();
        // Runs exactly `iterations` times: round r produces U(r+1), so sum ends as U1 xor U2 xor
        // ... xor Uc.
        for (std::uint32_t round = 0; round < iterations; ++round) {
            // Round 0 skips the inner compression, because the stream has already produced the
            // inner digest.
            if (round > 0) {
                // Inner hash of the previous value.
                std::copy(value.begin(), value.end(), message.begin());
                // A copy of the inner pad state is compressed, so pads.inner stays intact for the
                // next round and the next block. The resulting state words are the digest words,
                // so they go straight back into the message.
                scratch = pads.inner;
                compress(scratch.data(), message.data());
                std::copy(scratch.begin(), scratch.end(), message.begin());
            } else {
                std::copy(value.begin(), value.end(), message.begin());
            }
            // Outer hash: the new value.
            value = pads.outer;
            // The outer pad state plus the padded inner digest gives the new U directly, in the
            // same word form the next round copies in.
            compress(value.data(), message.data());
            if (round == 0) {
                sum = value;
            } else {
                for (std::size_t i = 0; i < 8; ++i) sum[i] ^= value[i];
            }
        }
        // The last block may be cut short: with length 40, offset 32 stores only 8 bytes, from
        // words 0 and 1 of sum.
        storeBigEndian(sum, out.span().subspan(offset, std::min<std::size_t>(32, length - offset)));
    }
    // Wipes the loop's working words, all derived from the password, before returning; the pad
    // states and streams wipe themselves in their destructors.
    wipeObject(message);
    wipeObject(value);
    wipeObject(sum);
    wipeObject(scratch);
    return out;
}

}  // namespace zuv41::crypto::internal
