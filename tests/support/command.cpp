/*
 * Reads a shell command's output through a pipe to its end before pclose waits for the exit
 * status; -1 means no pipe was opened.
 */
#include "support/command.hpp"

#include <cstdio>

namespace korvi::test {

std::string command_output(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int result = pclose(pipe);
    if (status) *status = result;
    return out;
}

}  // namespace korvi::test
