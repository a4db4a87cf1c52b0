/*
 * Moves the process into a fresh korvi-tests-* folder's "work" subfolder and later removes the
 * whole tree; g_folder carries the path from one call to the other.
 */
#include "support/private_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvi::test {
namespace {

namespace fs = std::filesystem;

fs::path g_folder;

}  // namespace

void plant_empty_env_files(const fs::path& folder) {
    fs::create_directories(folder / "desktop");
    for (const auto& file : {folder / "desktop" / ".env", folder / ".env"}) {
        std::ofstream(file) << "# empty: the tests read no developer's settings\n";
    }
}

void enter_private_folder() {
    std::string pattern = (fs::temp_directory_path() / "korvi-tests-XXXXXX").string();
    // mkdtemp writes the chosen name back into pattern, which is used below.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    g_folder = fs::path(pattern) / "work";
    plant_empty_env_files(g_folder);
    fs::current_path(g_folder);
}

void leave_private_folder() {
    const fs::path root = g_folder.parent_path();
    std::error_code ec;
    // Step out first, so the folder being removed is not the current one; errors land in ec and
    // are ignored.
    fs::current_path(root.parent_path(), ec);
    fs::remove_all(root, ec);
}

}  // namespace korvi::test
