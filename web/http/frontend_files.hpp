#pragma once
// The page file set built into the program.
//
// The files of cmd/zuv41/frontend/ and a few third-party files (the two font
// faces and the QR-code encoder, copied in from node_modules at build time)
// are embedded by cmake/Frontend.cmake, which also generates the table
// below. In the set each file is named "frontend/" followed by its name.
#include <span>
#include <string_view>

#include "web/http/server.hpp"

namespace zuv41::web::http {

// Where the set's names start, and where development mode reads the same
// names on disk (relative to the working directory).
inline constexpr std::string_view kFrontendFolder = "frontend/";
inline constexpr std::string_view kFrontendDevFolder = "cmd/zuv41/frontend/";

struct FrontendFile {
    std::string_view name;         // "zuv.css", "fonts/syne-latin-700-normal.woff2"
    const std::string_view* bytes;  // the embedded bytes
    bool vendored;                  // copied in from a package, not in cmd/zuv41/frontend/
};

// Every embedded file, generated at build time.
[[nodiscard]] std::span<const FrontendFile> frontendFileTable();

// The set as the Server takes it, by "frontend/<name>"; built once.
[[nodiscard]] const FileSet& BuiltinFrontend();

// Whether `name` (without "frontend/") was copied in from a package: such
// files are not in cmd/zuv41/frontend/, so development mode takes them from
// the built-in set.
[[nodiscard]] bool isVendoredFrontendFile(std::string_view name);

}  // namespace zuv41::web::http
