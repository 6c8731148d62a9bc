// Test support: a sandbox root and a scripted modem on a pty.
//
// FakeModem forks a child that serves the pty's master side: it splits what
// it receives into command lines (at CR or LF), appends each to a log and
// answers from its rules. A rule's replies are used in turn, the last one
// repeating; an empty reply means silence. The slave side is reachable as
// /var/dev/ttyUSB0 inside the sandbox root (a symlink).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "lib/path.h"

namespace testsupport {

inline std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

inline void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// A scratch CELLD_ROOT with var/3gppp, var/dev and etc/usb_modeswitch.d.
class Sandbox {
public:
    Sandbox()
    {
        char tmpl[] = "/tmp/celld-ut-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("CELLD_ROOT", root_.c_str(), 1);
        for (const char *d : {"/var", "/var/3gppp", "/var/dev", "/etc", "/etc/usb_modeswitch.d"})
            mkdir((root_ + d).c_str(), 0755);
    }
    ~Sandbox()
    {
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
        unsetenv("CELLD_ROOT");
    }
    std::string path(const char *abs) const { return root_ + abs; }
    const std::string &root() const { return root_; }

private:
    std::string root_;
};

struct Rule {
    std::string cmd;                  // command line as received, without CR/LF
    std::vector<std::string> replies; // in turn; the last one repeats; "" = silence
};

class FakeModem {
public:
    FakeModem(const Sandbox &box, std::vector<Rule> rules, const char *node = "/var/dev/ttyUSB0")
        : log_(box.path("/var/fake_modem.log"))
    {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            return;
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        node_ = node;
        unlink(box.path(node).c_str());
        if (symlink(ttyname(slave_), box.path(node).c_str()) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            serve(rules);
            _exit(0);
        }
    }
    ~FakeModem()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    // The tty path as the program sees it (inside the sandbox root).
    const char *node() const { return node_.c_str(); }
    // The command lines received so far.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        std::string s = read_file(log_), line;
        for (char c : s) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }

private:
    void serve(const std::vector<Rule> &rules)
    {
        close(slave_);
        std::vector<size_t> used(rules.size(), 0);
        std::string line;
        char c;
        for (;;) {
            ssize_t n = read(master_, &c, 1);
            if (n <= 0) {
                usleep(1000);
                continue;
            }
            if (c != '\r' && c != '\n') {
                line += c;
                continue;
            }
            if (line.empty())
                continue;
            FILE *f = fopen(log_.c_str(), "a");
            if (f) {
                fprintf(f, "%s\n", line.c_str());
                fclose(f);
            }
            for (size_t i = 0; i < rules.size(); i++) {
                if (rules[i].cmd != line)
                    continue;
                const auto &r = rules[i].replies;
                const std::string &reply = r[used[i] < r.size() ? used[i] : r.size() - 1];
                used[i]++;
                if (!reply.empty() && write(master_, reply.data(), reply.size()) < 0)
                    _exit(1);
                break;
            }
            line.clear();
        }
    }

    std::string log_;
    std::string node_;
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
};

} // namespace testsupport
