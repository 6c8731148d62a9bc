// A scripted modem on the far side of a pty, for exchange tests.
//
// The peer runs in a forked child so that the code under test can block in
// the same process. Steps: wait for input, sleep, send bytes. After its last
// step the peer keeps the pty open until it is stopped.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

struct PeerStep {
    enum Kind { WAIT_INPUT, SLEEP_MS, SEND } kind;
    int ms;
    std::string data;
};

inline PeerStep wait_input() { return {PeerStep::WAIT_INPUT, 0, ""}; }
inline PeerStep sleep_ms(int ms) { return {PeerStep::SLEEP_MS, ms, ""}; }
inline PeerStep send(const std::string &s) { return {PeerStep::SEND, 0, s}; }

class PtyPeer {
public:
    PtyPeer()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            slave_ = ptsname(master_);
        // Like a USB serial port that has been set up before: no CR/LF
        // translation, no flow control characters. The held descriptor keeps
        // these settings alive between the opens of the code under test.
        if (!slave_.empty()) {
            held_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
            termios t;
            if (held_ >= 0 && tcgetattr(held_, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(held_, TCSANOW, &t);
            }
        }
    }
    ~PtyPeer()
    {
        stop();
        if (held_ >= 0)
            close(held_);
        if (rx_[0] >= 0)
            close(rx_[0]);
        if (master_ >= 0)
            close(master_);
    }
    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const char *slave() const { return slave_.c_str(); }
    int master() const { return master_; }

    void start(const std::vector<PeerStep> &steps)
    {
        if (pipe(rx_) != 0)
            rx_[0] = rx_[1] = -1;
        child_ = fork();
        if (child_ != 0) {
            if (rx_[1] >= 0)
                close(rx_[1]);
            return;
        }
        for (const PeerStep &s : steps) {
            switch (s.kind) {
            case PeerStep::WAIT_INPUT: {
                // Generous: under emulation on a loaded machine the code
                // under test may take seconds to reach its first write.
                struct pollfd p = {master_, POLLIN, 0};
                if (poll(&p, 1, 20000) > 0)
                    forward();
                break;
            }
            case PeerStep::SLEEP_MS:
                usleep((useconds_t)s.ms * 1000);
                break;
            case PeerStep::SEND: {
                ssize_t n = write(master_, s.data.data(), s.data.size());
                (void)n;
                break;
            }
            }
        }
        for (int i = 0; i < 100; i++) {  // keep recording for up to 5 s
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
                forward();
        }
        _exit(0);
    }

    // Everything the peer received (valid after its steps ran; stops it).
    std::string received()
    {
        usleep(100000);
        stop();
        std::string got;
        char b[256];
        ssize_t n;
        while (rx_[0] >= 0 && (n = read(rx_[0], b, sizeof b)) > 0)
            got.append(b, (size_t)n);
        return got;
    }

    void stop()
    {
        if (child_ == 0)
            return;
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

    // What the code under test wrote, read from the master side.
    std::string drain(int wait_ms = 200)
    {
        std::string got;
        struct pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            char b[256];
            ssize_t n = read(master_, b, sizeof b);
            if (n <= 0)
                break;
            got.append(b, (size_t)n);
            wait_ms = 50;
        }
        return got;
    }

private:
    int master_ = -1;
    int held_ = -1;
    int rx_[2] = {-1, -1};

    void forward()
    {
        char b[256];
        ssize_t n = read(master_, b, sizeof b);
        if (n > 0 && rx_[1] >= 0) {
            ssize_t w = write(rx_[1], b, (size_t)n);
            (void)w;
        }
    }
    std::string slave_;
    pid_t child_ = -1;
};
