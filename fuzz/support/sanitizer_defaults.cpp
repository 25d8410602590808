// Undefined behaviour ends a fuzz run as a crash would, with its stack: the library is built
// with recoverable checks, which would otherwise only print and carry on.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
