#pragma once

#include <filesystem>

namespace korvi::test {

// The settings search reads the first .env it finds beside the executable,
// then desktop/.env and .env upward from the current folder. A developer's
// .env in or above the checkout (scripts/run-server.sh writes one) would
// replace the settings the tests set, so every test program and every server
// it starts runs in a folder of its own that holds an empty desktop/.env and
// .env: the search ends there.
void plant_empty_env_files(const std::filesystem::path& folder);

// The test program's own folder, made under the system's temporary folder
// and entered by the test main before any test runs, removed by it at the
// end. Its parent is private too, so a test may plant files "above" it.
void enter_private_folder();
void leave_private_folder();

}  // namespace korvi::test
