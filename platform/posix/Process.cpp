// Starting the update package and waiting for it.
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "CommandLine.h"
#include "DrivePath.h"
#include "System.h"
#include "WindowsPackage.h"

extern char** environ;

namespace korv {
namespace posix {

std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };

    // The program name: quoted up to the next quote, else up to the first blank.
    std::string name;
    if (i < n && line[i] == '"') {
        for (++i; i < n && line[i] != '"'; ++i) name += line[i];
        if (i < n) ++i;
    } else {
        for (; i < n && !blank(line[i]); ++i) name += line[i];
    }
    args.push_back(name);

    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace posix

namespace sys {

bool RunAndWait(const std::string& application, const std::string& commandLine,
                uint32_t& exitCode) {
    std::string path = posix::HostPath(application);
    if (path.empty()) return false;
    if (posix::UnpackWindowsPackage(path, commandLine, exitCode)) return true;
    std::vector<std::string> args = posix::SplitCommandLine(commandLine);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The package reads nothing from the technician's terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;

    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A package killed by a signal has not finished its work either.
    exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                 : 128u + static_cast<uint32_t>(WTERMSIG(status));
    return true;
}

}  // namespace sys
}  // namespace korv
