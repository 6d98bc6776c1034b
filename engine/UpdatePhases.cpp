/*
 * Carries out the single phases of an update and hands each result back as a value: a message
 * number, a box text, or a flag with its reason. No function here shows anything itself. The two
 * record checks each ask their RecordSource for a new stream, so neither depends on how far the
 * other has read. IntakePackage picks between reading a package as data and running it, and
 * CompareBytes walks two streams in step.
 */
#include "UpdatePhases.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Messages.h"
#include "PackageTrust.h"
#include "RevisionRecord.h"
#include "Trace.h"

namespace korv {

namespace {

// Up to `size` bytes, fewer only at the end of the file.
size_t ReadUpTo(IByteStream& stream, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        size_t n = stream.Read(buffer + got, size - got);
        // A short read only goes round again, and 0 alone ends the loop. CompareBytes relies on
        // this to take unequal counts as unequal lengths.
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace

size_t TextStream::Read(void* buffer, size_t size) {
    // m_at never passes the text's size, so the subtraction cannot wrap. At the end n is 0, which
    // readers take as the end of the file.
    size_t n = std::min(size, m_text.size() - m_at);
    std::memcpy(buffer, m_text.data() + m_at, n);
    m_at += n;
    return n;
}

LoginResult LogIn(IInternetSession* session, const std::string& server, const std::string& user,
                  const std::string& password) {
    LoginResult result;
    try {
        // Thrown so that a missing session takes the same way to its box text as a refused login.
        if (!session) throw InternetException(0, "");
        result.connection = session->GetFtpConnection(server, user, password, 0);
    } catch (const InternetException& e) {
        result.errorCode = e.m_dwError;
        result.boxText = LoginFailureText(e.GetErrorMessage(255));
    }
    return result;
}

bool FetchRecord(IFtpConnection& ftp, const std::string& copy) {
    return ftp.GetFile(kRemoteRevision, copy, false, kFileAttributeNormal, kFtpTransferAscii,
                       kRevisionRecordLimit);
}

int CheckRecordIdentity(const RecordSource& record) {
    std::unique_ptr<IByteStream> file = record();
    if (!file) return IDS_FILE_NOT_FOUND;
    TextModeReader reader(*file);
    switch (ReadIdentity(reader)) {
    case RecordIdentity::WrongRevision: return IDS_NOT_UPDATABLE;
    case RecordIdentity::WrongModel: return IDS_WRONG_MODEL;
    case RecordIdentity::Accepted: break;
    }
    return 0;
}

int ReadRecordVersion(const RecordSource& record, std::string& version) {
    std::unique_ptr<IByteStream> file = record();
    if (!file) return IDS_FILE_NOT_FOUND;
    TextModeReader reader(*file);
    return ReadVanVersion(reader, version) ? 0 : IDS_NOT_UPDATABLE;
}

std::string VanNameOf(const std::string& packageFileName) {
    // Only the last dot counts: "A.B.exe" gives "A.B".
    size_t dot = packageFileName.rfind('.');
    return dot == std::string::npos ? packageFileName : packageFileName.substr(0, dot);
}

std::string ExtractorCommandLine(const std::string& folder) {
    bool blank = folder.find(' ') != std::string::npos;
    return blank ? " /Q \"/T:" + folder + "\" /C" : " /Q /T:" + folder + "\\ /C";
}

PackageIntake IntakePackage(IPlatform& platform, const std::string& path, const std::string& folder) {
    PackageIntake intake;
    if (!TrustedKeys().empty()) {
        intake.readAsData = true;
        intake.unpacked = platform.UnpackPackage(path, folder, intake.why);
        return intake;
    }
    const std::string commandLine = ExtractorCommandLine(folder);
    trace::Process(path, commandLine);
    // A package that failed may have unpacked part of its files: none of them is sent.
    intake.started = platform.RunAndWait(path, commandLine, intake.exitCode);
    // Both tests are needed, as exitCode is 0 from the outset, even when nothing started.
    intake.unpacked = intake.started && intake.exitCode == 0;
    return intake;
}

Comparison CompareBytes(IByteStream& ours, IByteStream& theirs, IHash* theirsHash) {
    Comparison result;
    std::vector<char> a(64 * 1024), b(64 * 1024);
    for (;;) {
        size_t na = ReadUpTo(ours, a.data(), a.size());
        size_t nb = ReadUpTo(theirs, b.data(), b.size());
        // Reading stops at the first difference, so the hash covers the whole of `theirs` only
        // when the result is `same`.
        if (theirsHash) theirsHash->Update(b.data(), nb);
        size_t n = std::min(na, nb);
        size_t at = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<long>(n), b.begin()).first -
                                        a.begin());
        result.equalBytes += at;
        // Unequal counts mean one file has ended: 70000 bytes against their first 65536 leave
        // equalBytes at 65536 and `same` false in the second round.
        if (at < n || na != nb) return result;
        if (n == 0) break;
    }
    result.same = true;
    return result;
}

}  // namespace korv
