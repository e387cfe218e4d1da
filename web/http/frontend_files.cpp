/*
 * Builds the page file set from the generated embedded-file table and tells whether a named file
 * is vendored.
 */
#include "web/http/frontend_files.hpp"

#include <string>

namespace zuv41::web::http {

const FileSet& BuiltinFrontend() {
    // A function-local static, so the set is built on the first call and every later call returns
    // it.
    static const FileSet files = [] {
        FileSet set;
        for (const auto& file : frontendFileTable()) {
            set.emplace(std::string(kFrontendFolder) + std::string(file.name), *file.bytes);
        }
        return set;
    }();
    return files;
}

bool isVendoredFrontendFile(std::string_view name) {
    for (const auto& file : frontendFileTable()) {
        if (file.name == name) return file.vendored;
    }
    return false;
}

}  // namespace zuv41::web::http
