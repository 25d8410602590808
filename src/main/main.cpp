/*
 * Hands the process's arguments to program_main and returns its status.
 */
#include "main/program.hpp"

int main(int argc, char** argv) { return kv::program_main(argc, argv); }
