#pragma once
// Every fixed value this system chose for itself. Changing any of them
// changes every identity, wallet, pepper or key derived from a secret, so
// they never change once people rely on them. The browser scripts carry the
// same values; a test keeps the two in step.
#include <string_view>

namespace zuv41::core {

// Mixed into the salt text of the mnemonic engine and the pepper salt
// (25 characters: upper-case letters, digits, hyphens).
inline constexpr std::string_view DeterministicSalt = "ZUV41-YORV-DERIVATION-V01";

// Proof salt = kProofSaltPrefix + purpose + kProofSaltSuffix ("zuv41-base-v1").
inline constexpr std::string_view kProofSaltPrefix = "zuv41-";  // 6 characters
inline constexpr std::string_view kProofSaltSuffix = "-v1";     // 3 characters

// Salt of the verification page's approval proof: prefix, username,
// separator, code, suffix. Only the page computes this proof; the service
// never recomputes it, and a test keeps the page's script in step.
inline constexpr std::string_view kAuthProofSaltPrefix = "YORV-AU";   // 7 characters
inline constexpr std::string_view kAuthProofSaltSeparator = "|";      // 1 character
inline constexpr std::string_view kAuthProofSaltSuffix = "-a1";       // 3 characters

// Salt of the registration page's proof: prefix, the type in upper case,
// then identifier, code and formatted ID each after the separator, and the
// suffix. Only the page computes this proof (the service derives from it),
// and a test keeps register-identity.js in step.
inline constexpr std::string_view kRegisterProofSaltPrefix = "YORV-RG";    // 7 characters
inline constexpr std::string_view kRegisterProofSaltSeparator = "|";       // 1 character
inline constexpr std::string_view kRegisterProofSaltSuffix = "-r1";        // 3 characters

// Salt of the older registration script (register-server.js): a prefix by
// type, the formatted ID, the suffix.
inline constexpr std::string_view kLegacyRegisterSaltServerPrefix = "ZUV41-SERVER-";  // 13 characters
inline constexpr std::string_view kLegacyRegisterSaltOtherPrefix = "ZUV41-USER-";     // 11 characters
inline constexpr std::string_view kLegacyRegisterSaltSuffix = "-k";                   // 2 characters

// Identity tag prefixes (lower-case letters and hyphens); the tag is the
// prefix, the index (3 digits) or device ID (7 digits), "-" and the version.
inline constexpr std::string_view kUserNameTagPrefix = "name-";                // 5
inline constexpr std::string_view kUserFingerprintTagPrefix = "user-fprint-";  // 12
inline constexpr std::string_view kDeviceNameTagPrefix = "device-name-";       // 12
inline constexpr std::string_view kDeviceFingerprintTagPrefix = "device-fp-";  // 10

// Appended to the login name to salt the knock-word expansion (14 characters).
inline constexpr std::string_view kKnockSaltSuffix = "-zuv41-knock-1";

// HKDF salts of a server's key material, one per output.
inline constexpr std::string_view kServerDilithiumLabel = "zuv41-dilithium5-key";  // 20
inline constexpr std::string_view kServerEd25519Label = "zuv41-ed25519-seed";      // 18
inline constexpr std::string_view kServerPepperLabel = "zuv41-pepper-salt";        // 17
inline constexpr std::string_view kServerMnemonicLabel = "zuv41-mnemonic-seed";    // 19

}  // namespace zuv41::core
