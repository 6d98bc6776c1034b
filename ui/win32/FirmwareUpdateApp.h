// The application: runs the main dialog once, modally, and ends when it closes.
#pragma once

#include <windows.h>

#include <string>

namespace korv {

class CFirmwareUpdateApp {
public:
    // Set by the entry point before InitInstance: the module, and the executable's file
    // name without its folder and extension (the caption of every box and the agent).
    HINSTANCE m_hInstance = nullptr;
    std::wstring m_strAppName;

    // Runs the dialog modally once: the whole run, so no message loop follows it.
    void InitInstance();
};

// The executable's file name without folder and extension.
std::wstring ApplicationName();

}  // namespace korv
