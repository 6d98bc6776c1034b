// The application: runs the main dialog once, modally, in the terminal.
#pragma once

#include <string>

namespace korv {
namespace tty {

class CFirmwareUpdateApp {
public:
    virtual ~CFirmwareUpdateApp() = default;

    // What the framework does around InitInstance: names the application after its
    // executable, then runs it. Returns the process's exit code.
    int Run(int argc, char** argv);

    // Runs the dialog modally once: the whole run, so no message loop follows it. How it
    // ended goes to m_exitCode.
    virtual void InitInstance();

    std::string m_strAppName;
    // 0, 1 when there is no terminal, 128 + the signal that cut the run short.
    int m_exitCode = 0;
};

}  // namespace tty
}  // namespace korv
