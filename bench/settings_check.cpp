// What a setting read costs on a worker when the .env files have not changed:
// the check that they have not (against one full application of the files,
// as every read did before), and one setting read as services do it.
//
//   settings_check [ITERATIONS]
#include "config/app_config.hpp"
#include "config/env.hpp"
#include "config/env_file.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace korvi;

template <class F>
double nanoseconds_each(long iterations, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) f();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(iterations);
}

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 1000000;
    config::load_env_file();
    long current = 0;
    const double check = nanoseconds_each(iterations, [&] { current += config::env_files_current(); });
    const double read = nanoseconds_each(iterations, [] {
        config::load_env_file();
        (void)config::env_text("KORVI_SHARED_USER_ID");
    });
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const double full = nanoseconds_each(iterations / 100, [&] { config::load_env_files(exe); });
    std::printf("current folder: %s\n", std::filesystem::current_path().c_str());
    std::printf("check unchanged: %.0f ns (current in %ld of %ld)\n", check, current, iterations);
    std::printf("setting read (check + variable): %.0f ns\n", read);
    std::printf("applying the files in full (the old read): %.0f ns\n", full);
    return 0;
}
