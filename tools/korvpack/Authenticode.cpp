/*
 * Signs an executable by running osslsigncode as a child process, then runs it again to verify the
 * result. The settings are first read from the environment and checked for contradictions, so that
 * a bad combination is refused before any tool starts. Both runs go through one helper that feeds
 * the child's input, gathers its output and ends it when a stop is requested. On failure one
 * telling line of that output becomes the error message.
 */
#include "Authenticode.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Stop.h"

namespace korv {
namespace pack {
namespace {

// An unset variable and an empty one both give "", so a caller that must tell them apart has to
// ask getenv itself, as is done for the password.
std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Runs `argv` with `input` on its standard input; its output (both streams) in `output`.
// True when it ran and exited with status 0.
bool RunTool(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // The child must drop its copy of the write end of `in`, or it would never see the end of
        // its own standard input.
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. Standard error is already the pipe, so the text lands in
        // the caller's `output`; _exit then leaves the parent's buffered output and exit handlers
        // alone.
        std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(in[0]);
    // While the parent held this end open, reading the tool's output would never reach its end.
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    // A tool that ends before reading its input must not end korvpack with SIGPIPE.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    // The input is written in one go before any output is read, so it has to be small. The callers
    // pass a password or nothing.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // The tool says why in its output.
    }
    close(in[1]);
    sigaction(SIGPIPE, &saved, nullptr);
    // Looked at every 100 ms, so that a stop ends the tool too within a second.
    char buffer[4096];
    for (;;) {
        if (Stopped()) {
            kill(pid, SIGTERM);
            break;
        }
        pollfd ready = {out[0], POLLIN, 0};
        // Both a timeout and an interrupted poll go back to the stop check at the top of the loop.
        if (poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            output->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    // Waits after a stop as well, so that the ended child is reaped and does not stay behind as a
    // zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A stop counts as failure even if the tool managed to exit with 0.
    return !Stopped() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first line of a tool's output that says something, for a one-line message.
std::string FirstWords(const std::string& output, const char* marker) {
    // Takes the first line containing `marker`, else the first useful line. From "Failed", "file
    // x", "Error: y" the marker "rror" picks "Error: y", and a null marker picks "file x".
    size_t start = 0;
    std::string first;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line == "Failed" || line == "Succeeded") continue;
        if (!marker || line.find(marker) != std::string::npos) return line;
        if (first.empty()) first = line;
    }
    return first;
}

}  // namespace

bool ReadSignSettings(SignSettings* settings, std::string* error) {
    settings->cert = Setting("KORV_SIGN_CERT");
    settings->key = Setting("KORV_SIGN_KEY");
    settings->pkcs12 = Setting("KORV_SIGN_PKCS12");
    settings->timestampUrl = Setting("KORV_SIGN_TIMESTAMP_URL");
    settings->caFile = Setting("KORV_SIGN_CAFILE");
    settings->hasPassword = std::getenv("KORV_SIGN_PASSWORD") != nullptr;
    settings->password = Setting("KORV_SIGN_PASSWORD");
    if (!settings->pkcs12.empty() && (!settings->cert.empty() || !settings->key.empty())) {
        *error = "give KORV_SIGN_PKCS12, or KORV_SIGN_CERT and KORV_SIGN_KEY, not both";
        return false;
    }
    // The comparison is true when exactly one of the two is given. Neither being given is allowed
    // and means that no signing is wanted.
    if (settings->pkcs12.empty() && settings->cert.empty() != settings->key.empty()) {
        *error = "KORV_SIGN_CERT and KORV_SIGN_KEY go together: give both";
        return false;
    }
    // Unreadable files are refused here, with the path in the message, instead of surfacing later
    // as a tool's failure.
    for (const std::string* file : {&settings->cert, &settings->key, &settings->pkcs12, &settings->caFile}) {
        if (!file->empty() && access(file->c_str(), R_OK) != 0) {
            *error = "cannot read " + *file + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool SignExecutable(const SignSettings& settings, const std::string& description, const std::string& in,
                    const std::string& out, const SignedName& named, std::string* error) {
    std::vector<std::string> sign = {"osslsigncode", "sign", "-h", "sha256", "-n", description, "-in", in, "-out", out};
    if (!settings.pkcs12.empty()) {
        sign.insert(sign.end(), {"-pkcs12", settings.pkcs12});
    } else {
        sign.insert(sign.end(), {"-certs", settings.cert, "-key", settings.key});
    }
    // The password goes through a pipe, never on a command line others can read.
    if (settings.hasPassword) sign.insert(sign.end(), {"-readpass", "/dev/stdin"});
    if (!settings.timestampUrl.empty()) sign.insert(sign.end(), {"-ts", settings.timestampUrl});
    std::string output;
    // Removes an earlier output, so that the file verified below is not a leftover from a previous
    // run.
    unlink(out.c_str());
    if (!RunTool(sign, settings.password, &output)) {
        *error = "cannot sign " + named.name + ": " + FirstWords(output, nullptr);
        return false;
    }
    // Signing can succeed with a certificate that does not chain to the expected authorities, so
    // the finished file is checked separately.
    std::vector<std::string> verify = {"osslsigncode", "verify", "-in", out};
    if (!settings.caFile.empty()) verify.insert(verify.end(), {"-CAfile", settings.caFile});
    output.clear();
    if (!RunTool(verify, "", &output)) {
        *error = named.signature + " does not verify against " +
                 (settings.caFile.empty() ? std::string("the system's certificates") : settings.caFile) + ": " +
                 FirstWords(output, "rror");
        return false;
    }
    return true;
}

}  // namespace pack
}  // namespace korv
