#pragma once

#include <string>

namespace korvi::test {

// Runs `command` through the shell and returns what it wrote to standard
// output (append " 2>&1" for standard error too). `status`, when given,
// receives pclose's wait status (0 for a clean exit).
std::string command_output(const std::string& command, int* status = nullptr);

}  // namespace korvi::test
