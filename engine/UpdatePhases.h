// The phases of an update that the utility goes through and korvcheck goes through to say
// what the utility would do: the login, the modem's revision record, the package's intake
// and the comparison of a file with its copy from the modem. Both ask these functions, so
// korvcheck cannot find a modem or a package fit that the utility refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform.h"

namespace korv {

// A text already in memory, read as a file.
class TextStream : public IByteStream {
public:
    explicit TextStream(std::string text) : m_text(std::move(text)) {}
    uint64_t Length() override { return m_text.size(); }
    size_t Read(void* buffer, size_t size) override;
    bool Rewind() override {
        m_at = 0;
        return true;
    }

private:
    std::string m_text;
    size_t m_at = 0;
};

// The login: the connection, or the box the utility shows when it fails.
struct LoginResult {
    std::unique_ptr<IFtpConnection> connection;  // null when the login failed
    uint32_t errorCode = 0;  // the system's code behind a failure
    std::string boxText;     // the failure's box (code page 949), as the system gave it
};
// `session` may be null (it could not be opened): the login fails with code 0.
LoginResult LogIn(IInternetSession* session, const std::string& server, const std::string& user,
                  const std::string& password);

// Downloads the modem's record to `copy` as the utility does: in text mode, bounded, so
// that an endless one fails (message 7).
bool FetchRecord(IFtpConnection& ftp, const std::string& copy);

// The record from its start, each time it is called; null when it cannot be opened.
using RecordSource = std::function<std::unique_ptr<IByteStream>()>;

// The identity check of the record: 0 when the utility goes on, else the message it
// shows (6 when the record cannot be opened, 8 for another revision, 3 for another model).
int CheckRecordIdentity(const RecordSource& record);
// The VAN version read: 0 with `version` read, else the message the utility shows (6 when
// the record cannot be opened, 8 when no version is within reach). `version` holds what
// was read either way.
int ReadRecordVersion(const RecordSource& record, std::string& version);

// The VAN company a package names: its file name without the extension.
std::string VanNameOf(const std::string& packageFileName);
// The switches that have a package unpack itself quietly into `folder`. A folder with a
// blank is quoted, without the trailing backslash a quote would escape.
std::string ExtractorCommandLine(const std::string& folder);

// How a package's intake into its folder ended.
struct PackageIntake {
    bool unpacked = false;    // every file is in the folder and nothing failed
    bool readAsData = false;  // read and unpacked here (a build with trusted keys), not run
    bool started = false;     // run: it started and was waited for
    uint32_t exitCode = 0;    // run: its exit status
    std::string why;          // read as data: why it was refused
};
// Unpacks the package at `path` into `folder`. A build with trusted keys reads it as
// data, so that nothing in it runs before its signature is checked; another runs it with
// the extractor's switches. The run goes to the trace.
PackageIntake IntakePackage(IPlatform& platform, const std::string& path, const std::string& folder);

// Two files compared byte for byte from their starts.
struct Comparison {
    bool same = false;        // the same bytes, and as many
    uint64_t equalBytes = 0;  // how many bytes from the start are alike: where they differ first
};
// With `theirsHash`, every byte read of `theirs` is fed to it.
Comparison CompareBytes(IByteStream& ours, IByteStream& theirs, IHash* theirsHash = nullptr);

}  // namespace korv
