// Runs the simulated modem (tools/modem-sim) on a free loopback port for one test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korv {
namespace test {

class ModemSim {
public:
    // `folder` holds the modem's files in root/ and the sim's own files beside it.
    ModemSim(const std::string& folder, const std::string& password,
             const std::string& faults = "", unsigned port = 0,
             const std::vector<std::string>& options = {}) {
        std::string portFile = folder + "/sim.port";
        m_log = folder + "/sim.log";
        unlink(portFile.c_str());
        unlink(m_log.c_str());
        WriteFile(folder + "/sim.password", password + "\n");
        std::vector<std::string> args = {"/usr/bin/python3", KORV_MODEM_SIM,
                                         "--root", folder + "/root",
                                         "--port-file", portFile,
                                         "--log", m_log,
                                         "--user", "adsl",
                                         "--password-file", folder + "/sim.password",
                                         "--port", std::to_string(port)};
        args.insert(args.end(), options.begin(), options.end());
        if (!faults.empty()) {
            WriteFile(folder + "/sim.faults", faults);
            args.push_back("--faults");
            args.push_back(folder + "/sim.faults");
        }
        m_pid = fork();
        if (m_pid == 0) {
            // A test run that is killed takes its modem with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (m_pid < 0) throw std::runtime_error("cannot start the simulated modem");
        // Bounded wait for the port: the sim writes it whole once it listens.
        for (int i = 0; i < 500 && m_port == 0; ++i) {
            std::ifstream(portFile) >> m_port;
            if (m_port == 0) {
                int status;
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (m_port == 0) {
            Stop();
            throw std::runtime_error("the simulated modem did not start");
        }
    }
    ~ModemSim() { Stop(); }

    unsigned Port() const { return m_port; }

    // Every command the modem received, one a line.
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // SIGTERM, then SIGKILL if it has not gone within five seconds.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    static void WriteFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    pid_t m_pid = -1;
    unsigned m_port = 0;
    std::string m_log;
};

}  // namespace test
}  // namespace korv
