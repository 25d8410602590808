// Following the logs comes next; until then no log yields anything.
#include "combatlog/tailer.hpp"

namespace kv {

std::vector<LogSummaries> tail_combat_logs(TailedLogs&, const std::filesystem::path&, State&, uint32_t,
                                           const ParserData&, bool, int64_t) {
  return {};
}

}  // namespace kv
