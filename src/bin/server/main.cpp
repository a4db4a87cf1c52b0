/*
 * Process entry point: returns the result of korvi::server::main as exit code.
 */
#include "bin/server/startup.hpp"

int main() { return korvi::server::main(); }
