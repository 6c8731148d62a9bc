// The fake modem of the unit tests: the far end of a pty that answers each
// command line it receives and logs it. Rules come first: a rule's replies are
// used in turn, the last one repeating, "" meaning silence. A command line no
// rule names gets script(line) when a script is given (the simulated dongle
// plays its SIM and network that way, support/fake_dongle.h), else silence.
#pragma once

#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/pty.h"
#include "support/sandbox.h"

struct Rule {
    std::string cmd;                  // command line as received, without CR/LF
    std::vector<std::string> replies; // in turn; the last one repeats; "" = silence
};

class FakeModem {
public:
    using Script = std::function<std::string(const std::string &line)>;

    // A modem on its own pty that starts answering at once; its slave side is
    // reachable as node inside the sandbox root (a symlink).
    FakeModem(const Sandbox &box, std::vector<Rule> rules, const char *node = "/var/dev/ttyUSB0")
        : rules_(std::move(rules)), log_(&own_log_), node_(node)
    {
        if (!pty_.ok())
            return;
        box.tty_node(node, pty_.slave());
        start();
    }
    // A modem on its own pty answering by script after the rules, logging into
    // log; it answers once started.
    FakeModem(std::vector<Rule> rules, Script script, CommandLog *log)
        : rules_(std::move(rules)), script_(std::move(script)), log_(log ? log : &own_log_)
    {
    }
    FakeModem(const FakeModem &) = delete;
    FakeModem &operator=(const FakeModem &) = delete;

    void start()
    {
        pty_.run([this](int fd) {
            std::vector<size_t> used(rules_.size(), 0);
            serve_commands(fd, *log_, [&](const std::string &line) -> std::string {
                for (size_t i = 0; i < rules_.size(); i++) {
                    if (rules_[i].cmd != line)
                        continue;
                    const auto &r = rules_[i].replies;
                    size_t k = used[i] < r.size() ? used[i] : r.size() - 1;
                    used[i]++;
                    return r[k];
                }
                return script_ ? script_(line) : "";
            });
        });
    }

    bool ok() const { return pty_.ok(); }
    // The pty's number (its slave is /dev/pts/<n>, device 136:<n>).
    int pts() const { return pty_.pts(); }
    // The tty path as the program sees it (inside the sandbox root).
    const char *node() const { return node_.c_str(); }
    // The command lines received so far.
    std::vector<std::string> commands() const { return log_->lines(); }

private:
    std::vector<Rule> rules_;
    Script script_;
    CommandLog own_log_;
    CommandLog *log_;
    Pty pty_;
    std::string node_;
};
