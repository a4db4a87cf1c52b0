#pragma once

// What a test sees of the server program from outside: its open descriptors
// and CPU time in /proc, and a start under a lowered limit on open files.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvi::test {

// The process's open descriptors; -1 when it is gone.
inline int open_descriptors(int pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return -1;
    int n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// The process's CPU time (user and system) so far.
inline std::chrono::milliseconds cpu_time(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses, which may hold blanks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

// The soft limit on open files a process runs with, from /proc.
inline long soft_descriptor_limit(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
    return -1;
}

// The server program started through a shell that first lowers its limits on
// open files: `soft`, and `hard` that no process can raise. The script lives
// as long as this object.
class LimitedBinary {
public:
    LimitedBinary(const std::string& binary, long soft, long hard) {
        char tmpl[] = "/tmp/korvi-limited-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        path_ = dir_ + "/server.sh";
        std::ofstream(path_) << "#!/bin/sh\nulimit -S -n " << soft << " && ulimit -H -n " << hard << " && exec '"
                             << binary << "'\n";
        chmod(path_.c_str(), 0700);
    }
    ~LimitedBinary() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    LimitedBinary(const LimitedBinary&) = delete;
    LimitedBinary& operator=(const LimitedBinary&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace korvi::test
