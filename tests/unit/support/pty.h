// The core of the scripted modems: a pseudo-terminal whose far (master) end
// a forked child plays, so that the code under test can block on the slave
// side in the test's own process.
//
// The slave side is raw from the start, like a USB serial port that has been
// set up before: no CR/LF translation, no echo, no flow control characters.
// It is held open here, so that these settings last between the opens of the
// code under test and the far end never sees a hang-up.
#pragma once

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const char *name = ptsname(master_);
        slave_ = name ? name : "";
        if (slave_.empty())
            return;
        held_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        termios t;
        if (held_ >= 0 && tcgetattr(held_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(held_, TCSANOW, &t);
        }
    }
    ~Pty()
    {
        stop();
        if (held_ >= 0)
            close(held_);
        if (master_ >= 0)
            close(master_);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    // The tty the code under test opens, /dev/pts/N.
    const char *slave() const { return slave_.c_str(); }
    int pts() const { return atoi(slave_.c_str() + strlen("/dev/pts/")); }
    int master() const { return master_; }

    // Plays the far end: serve(master) in a forked child, until stop().
    template <class Serve> void run(Serve serve)
    {
        child_ = fork();
        if (child_ == 0) {
            serve(master_);
            _exit(0);
        }
    }
    void stop()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        child_ = -1;
    }

private:
    int master_ = -1;
    int held_ = -1;
    std::string slave_;
    pid_t child_ = -1;
};

// The command lines the far ends received, in order, kept in shared memory so
// that the test reads what its forked children wrote.
class CommandLog {
public:
    CommandLog()
    {
        void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        s_ = p == MAP_FAILED ? nullptr : (Shared *)p;
        if (s_)
            memset(s_, 0, sizeof *s_);
    }
    ~CommandLog()
    {
        if (s_)
            munmap(s_, sizeof *s_);
    }
    CommandLog(const CommandLog &) = delete;
    CommandLog &operator=(const CommandLog &) = delete;

    // From a far end: one received line (kept cut to the slot).
    void add(const std::string &line)
    {
        if (!s_)
            return;
        if (s_->n < MAX_LINES) {
            strncpy(s_->line[s_->n], line.c_str(), sizeof s_->line[0] - 1);
            s_->line[s_->n][sizeof s_->line[0] - 1] = '\0';
        }
        s_->n++;
    }
    // How many lines came, also past what is kept.
    int size() const { return s_ ? s_->n : 0; }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < size() && i < MAX_LINES; i++)
            out.push_back(s_->line[i]);
        return out;
    }
    int count(const std::string &cmd) const
    {
        int n = 0;
        for (const std::string &l : lines())
            n += l == cmd;
        return n;
    }

private:
    static constexpr int MAX_LINES = 256;
    struct Shared {
        int n;
        char line[MAX_LINES][128];
    };
    Shared *s_ = nullptr;
};

// The far end of a modem that answers command lines: CR or LF ends a line,
// empty lines are skipped; each line is logged, then answered with
// answer(line) ("" = silence). Waits for input for as long as it takes.
template <class Answer> void serve_commands(int fd, CommandLog &log, Answer answer)
{
    std::string line;
    for (;;) {
        char c;
        if (read(fd, &c, 1) != 1) {
            usleep(1000);
            continue;
        }
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        if (line.empty())
            continue;
        log.add(line);
        std::string reply = answer(line);
        line.clear();
        if (!reply.empty() && write(fd, reply.data(), reply.size()) < 0)
            _exit(1);
    }
}
