// The agent of the central mode, which the program entry starts for the agent arguments.
#pragma once

class QApplication;

namespace krv {

// The whole agent start and run; returns the process exit code.
int runWindowsAgent(QApplication& app);

} // namespace krv
