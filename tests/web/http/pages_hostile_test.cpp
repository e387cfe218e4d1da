// Hostile requests to the page routes over real HTTP: the main page, the
// page files and the two registration pages. Each row names the fault it
// guards against; the service must still answer /health afterwards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/hostile_support.hpp"
#include "tests/web/registration/registration_support.hpp"

namespace zuv41::web::http {
namespace {

using testing::expectHostileRow;
using testing::HostileRow;
using testing::RegistrationTest;

class PagesHostileTest : public RegistrationTest {
protected:
    void expectRow(const HostileRow& row) {
        expectHostileRow([this] { return running_->client(); }, row);
    }
};

TEST_F(PagesHostileTest, PageRoutesRefuseHostileValues) {
    const std::string notFound = "404 page not found\n";
    const std::vector<HostileRow> rows = {
        {"a NUL in a page file name", "GET", "/static/zuv.css%00.js", "", 404, notFound},
        {"a line feed in a page file name", "GET", "/static/zuv.css%0a", "", 404, notFound},
        {"a backslash climbing out", "GET", "/static/..%5c..%5cetc%5cpasswd", "", 404, notFound},
        {"a file name far too long", "GET", "/static/" + std::string(4000, 'a') + ".js", "", 404, notFound},
        {"markup in a registration code", "GET", "/register-server?code=%3Cscript%3E&server=%3Cimg%3E", "", 404,
         "Invalid or expired registration code", true},
        {"control bytes in a registration code", "GET", "/register-identity?code=%0a%1b&type=user&id=x", "", 404,
         "Invalid or expired registration code", true},
        {"a parameter missing", "GET", "/register-identity?code=c&type=server", "", 400,
         "Missing required parameters", true},
    };
    for (const HostileRow& row : rows) expectRow(row);
}

}  // namespace
}  // namespace zuv41::web::http
