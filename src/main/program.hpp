#pragma once

namespace kv {

// The process entry: reads the command line, answers one-shot commands or runs the app.
int program_main(int argc, char** argv);

}  // namespace kv
