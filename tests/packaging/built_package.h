// What package_build left in QUORVALE_PACKAGE_DIR, for the package's tests.
#pragma once

#include <filesystem>
#include <string>

// The package (its -dbgsym companion aside); empty unless there is exactly one.
inline std::string built_package_file(const std::string& dir) {
    std::string found;
    int count = 0;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".deb" && name.rfind("quorvale-mon_", 0) == 0) {
            found = e.path().string();
            count++;
        }
    }
    return count == 1 ? found : "";
}

// The .changes file the build left beside it; empty when there is none.
inline std::string built_changes_file(const std::string& dir) {
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(dir, error)) {
        if (e.path().extension() == ".changes") return e.path().string();
    }
    return "";
}
