// A rule-based modem on a pty: it answers each command line it receives from
// its rules and logs it. A rule's replies are used in turn, the last one
// repeating; an empty reply means silence. The slave side is reachable as
// /var/dev/ttyUSB0 inside the sandbox root (a symlink).
#pragma once

#include <string>
#include <unistd.h>
#include <vector>

#include "support/pty.h"
#include "support/sandbox.h"

struct Rule {
    std::string cmd;                  // command line as received, without CR/LF
    std::vector<std::string> replies; // in turn; the last one repeats; "" = silence
};

class FakeModem {
public:
    FakeModem(const Sandbox &box, std::vector<Rule> rules, const char *node = "/var/dev/ttyUSB0")
        : node_(node)
    {
        if (!pty_.ok())
            return;
        unlink(box.path(node).c_str());
        if (symlink(pty_.slave(), box.path(node).c_str()) != 0)
            return;
        pty_.run([&](int fd) {
            std::vector<size_t> used(rules.size(), 0);
            serve_commands(fd, log_, [&](const std::string &line) -> std::string {
                for (size_t i = 0; i < rules.size(); i++) {
                    if (rules[i].cmd != line)
                        continue;
                    const auto &r = rules[i].replies;
                    size_t k = used[i] < r.size() ? used[i] : r.size() - 1;
                    used[i]++;
                    return r[k];
                }
                return "";
            });
        });
    }
    // The tty path as the program sees it (inside the sandbox root).
    const char *node() const { return node_.c_str(); }
    // The command lines received so far.
    std::vector<std::string> commands() const { return log_.lines(); }

private:
    CommandLog log_;
    Pty pty_;
    std::string node_;
};
