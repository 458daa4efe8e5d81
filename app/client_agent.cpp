// Stands in for the central-mode agent until it is built: the program says so and ends.
#include "app/client_agent.h"

#include <cstdio>

namespace krv {
namespace {

// The agent's "host start failed" code: this build cannot start the central mode.
constexpr int kAgentUnavailableExitCode = 4;

} // namespace

int runWindowsAgent(QApplication&)
{
    std::fputs("Центральный режим в этой сборке ещё недоступен. Локальный режим: "
               "Korvane ws://127.0.0.1:18765 --profile=ИМЯ\n",
               stderr);
    return kAgentUnavailableExitCode;
}

} // namespace krv
