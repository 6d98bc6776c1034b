// Starting the update package and waiting for it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CommandLine.h"
#include "DrivePath.h"
#include "Interrupt.h"
#include "Settings.h"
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

namespace {

// What the engine found is a host path to run exactly as it is: a backslash in a found
// file's name is part of the name. Only a drive-letter path is mapped.
std::string ExecutablePath(const std::string& application) {
    return posix::IsDrivePath(application) ? posix::HostPath(application) : application;
}

// The utility's environment as the engine hands it on to a package.
std::vector<std::string> CurrentPackageEnvironment() {
    std::vector<std::string> current;
    for (char** var = environ; *var; ++var) current.push_back(*var);
    return PackageEnvironment(current);
}

// The processes whose parent is this one, from /proc.
std::vector<pid_t> Children() {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        char path[64], stat[512];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* file = std::fopen(path, "re");
        if (!file) continue;
        const size_t n = std::fread(stat, 1, sizeof stat - 1, file);
        std::fclose(file);
        stat[n] = '\0';
        // "pid (name) state ppid ...": the name may hold anything, ')' included.
        const char* close = nullptr;
        for (const char* p = stat; *p; ++p) {
            if (*p == ')') close = p;
        }
        char state;
        long parent;
        if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return children;
}

// Ends the package and everything it started, and reaps them; the package's status in
// `status`. Its process group goes first; whatever left the group (its own session, its
// own group) and outlived its parent has been handed to us, the subreaper: each round
// kills our children and reaps them, which hands us their orphans for the next round.
// The utility starts nothing but the package, so every child of ours is the package's.
bool EndPackage(pid_t pid, int& status) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    pid_t ended;
    while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    for (std::vector<pid_t> children = Children(); !children.empty(); children = Children()) {
        for (pid_t child : children) kill(child, SIGKILL);
        for (pid_t child : children) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    return ended == pid;
}

bool SpawnAndWait(const std::string& path, std::vector<std::string> args, uint32_t& exitCode) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = CurrentPackageEnvironment();
    std::vector<char*> env;
    for (std::string& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);

    // The package reads nothing from the technician's terminal and writes nothing over
    // the dialog; it gets none of our files or sockets.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own process group, so that whatever it starts can be ended with it; and whatever
    // leaves the group and is orphaned comes to us rather than to init, so it is found.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;

    // Polled rather than waited on, so a stop is seen within a tenth of a second. The
    // package is left a zombie until its group is ended: its id cannot be taken meanwhile.
    bool stopped = false;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            break;
        }
        if (sys::StopRequested()) {
            stopped = true;
            break;
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Nothing the package started outlives it.
    int status = 0;
    if (!EndPackage(pid, status) || stopped) return false;
    // A package killed by a signal has not finished its work either.
    exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                 : 128u + static_cast<uint32_t>(WTERMSIG(status));
    return true;
}

}  // namespace

bool RunAndWait(const std::string& application, const std::string& commandLine,
                uint32_t& exitCode) {
    std::string path = ExecutablePath(application);
    if (path.empty()) return false;
    if (posix::UnpackWindowsPackage(path, commandLine, exitCode)) return true;
    return SpawnAndWait(path, posix::SplitCommandLine(commandLine), exitCode);
}

}  // namespace sys
}  // namespace korv
