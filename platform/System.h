// The machine's services, one set of functions for each platform folder
// (platform/posix, platform/win32), in files of the same names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform.h"

namespace korv {
namespace sys {

// Ftp.cpp
std::unique_ptr<IInternetSession> OpenInternetSession(const std::string& agent);

// Files.cpp
bool MakeFolder(const std::string& path);
bool RemoveTree(const std::string& path);
bool RemoveFile(const std::string& path);
std::vector<FoundFile> FindFiles(const std::string& pattern);
std::string SearchedFolder(const std::string& pattern);
std::unique_ptr<IByteStream> OpenRead(const std::string& path);
std::unique_ptr<IByteStream> OpenHeld(const std::string& path);
bool ListFiles(const std::string& folder, std::vector<FoundFile>& files);

// Crypto.cpp
std::unique_ptr<IHash> NewSha256();
bool VerifyP256(const std::string& point, const std::string& message, const std::string& signature);

// Process.cpp
bool RunAndWait(const std::string& application, const std::string& commandLine,
                uint32_t& exitCode);

// Package.cpp
bool UnpackPackage(const std::string& package, const std::string& folder, std::string& why);

// Network.cpp
bool ReadNetwork(const std::string& modem, unsigned port, unsigned probeMs, NetworkView& view);

// WorkAreaLock.cpp
bool LockWorkArea();

// Settings.cpp
std::string GetSetting(const char* name);

// Text.cpp
std::string Cp949ToUtf8(const std::string& cp949);
std::string Utf8ToCp949(const std::string& utf8);

}  // namespace sys
}  // namespace korv
