// The registration scripts carry the salt pieces of core/constants.hpp, and
// the registration page loads its script.
#include <gtest/gtest.h>

#include <string>

#include "core/constants.hpp"
#include "web/http/frontend_files.hpp"

namespace zuv41::web::registration {

using http::BuiltinFrontend;
namespace {

// The value of `var NAME = '...';` in a script.
std::string scriptConstant(const std::string& script, const std::string& name) {
    // The search includes the opening quote, so only a declaration in exactly this form matches.
    // Other spacing or double quotes give "<missing>", and the comparison then fails instead of
    // reading a wrong value.
    const std::string start = "var " + name + " = '";
    const auto at = script.find(start);
    if (at == std::string::npos) return "<missing>";
    const auto from = at + start.size();
    // The value runs to the next single quote. For "var A = 'xy';" the value starts at x and ends
    // two characters later, giving "xy".
    return script.substr(from, script.find('\'', from) - from);
}

TEST(RegistrationPages, ScriptsUseTheServiceSaltPieces) {
    const std::string page(BuiltinFrontend().at("frontend/register-identity.js"));
    EXPECT_EQ(scriptConstant(page, "PROOF_SALT_PREFIX"), core::kRegisterProofSaltPrefix);
    EXPECT_EQ(scriptConstant(page, "PROOF_SALT_SEPARATOR"), core::kRegisterProofSaltSeparator);
    EXPECT_EQ(scriptConstant(page, "PROOF_SALT_SUFFIX"), core::kRegisterProofSaltSuffix);
    // The iteration count is a literal search, so any change of spacing or value in the script
    // fails here.
    EXPECT_NE(page.find("var PROOF_ITERATIONS = 600000;"), std::string::npos);

    const std::string legacy(BuiltinFrontend().at("frontend/register-server.js"));
    EXPECT_EQ(scriptConstant(legacy, "PROOF_SALT_PREFIX_SERVER"), core::kLegacyRegisterSaltServerPrefix);
    EXPECT_EQ(scriptConstant(legacy, "PROOF_SALT_PREFIX_OTHER"), core::kLegacyRegisterSaltOtherPrefix);
    EXPECT_EQ(scriptConstant(legacy, "PROOF_SALT_SUFFIX"), core::kLegacyRegisterSaltSuffix);
    EXPECT_NE(legacy.find("var PROOF_ITERATIONS = 600000;"), std::string::npos);

    // Pinning the lengths means a constant edited to a different length fails even when the
    // scripts were changed to match it.
    EXPECT_EQ(core::kRegisterProofSaltPrefix.size(), 7u);
    EXPECT_EQ(core::kRegisterProofSaltSeparator.size(), 1u);
    EXPECT_EQ(core::kRegisterProofSaltSuffix.size(), 3u);
    EXPECT_EQ(core::kLegacyRegisterSaltServerPrefix.size(), 13u);
    EXPECT_EQ(core::kLegacyRegisterSaltOtherPrefix.size(), 11u);
    EXPECT_EQ(core::kLegacyRegisterSaltSuffix.size(), 2u);
}

TEST(RegistrationPages, ThePageLoadsItsScript) {
    const std::string identity(BuiltinFrontend().at("frontend/register-identity.html"));
    // Only this exact tag matches. An added attribute or a different path makes the search miss.
    EXPECT_NE(identity.find("<script src=\"/static/register-identity.js\"></script>"), std::string::npos);
}

}  // namespace
}  // namespace zuv41::web::registration
