// A step-scripted modem on a pty, for exchange tests: wait for input, sleep,
// send bytes. After its last step the peer keeps the pty open and goes on
// recording what it receives until it is stopped.
#pragma once

#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/pty.h"

struct PeerStep {
    enum Kind { WAIT_INPUT, SLEEP_MS, SEND } kind;
    int ms;
    std::string data;
};

inline PeerStep wait_input() { return {PeerStep::WAIT_INPUT, 0, ""}; }
inline PeerStep sleep_ms(int ms) { return {PeerStep::SLEEP_MS, ms, ""}; }
inline PeerStep send(const std::string &s) { return {PeerStep::SEND, 0, s}; }

class PtyPeer : public Pty {
public:
    ~PtyPeer()
    {
        stop();
        if (rx_[0] >= 0)
            close(rx_[0]);
    }

    void start(const std::vector<PeerStep> &steps)
    {
        if (pipe(rx_) != 0)
            rx_[0] = rx_[1] = -1;
        run([&](int fd) { play(fd, steps); });
        if (rx_[1] >= 0)
            close(rx_[1]);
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

    // What the code under test wrote, read from the master side (no peer
    // started).
    std::string drain(int wait_ms = 200)
    {
        std::string got;
        struct pollfd p = {master(), POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            char b[256];
            ssize_t n = read(master(), b, sizeof b);
            if (n <= 0)
                break;
            got.append(b, (size_t)n);
            wait_ms = 50;
        }
        return got;
    }

private:
    int rx_[2] = {-1, -1};

    void play(int fd, const std::vector<PeerStep> &steps)
    {
        for (const PeerStep &s : steps) {
            switch (s.kind) {
            case PeerStep::WAIT_INPUT: {
                // Generous: under emulation on a loaded machine the code
                // under test may take seconds to reach its first write.
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 20000) > 0)
                    forward(fd);
                break;
            }
            case PeerStep::SLEEP_MS:
                usleep((useconds_t)s.ms * 1000);
                break;
            case PeerStep::SEND: {
                ssize_t n = write(fd, s.data.data(), s.data.size());
                (void)n;
                break;
            }
            }
        }
        for (int i = 0; i < 100; i++) {  // keep recording for up to 5 s
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
                forward(fd);
        }
    }

    void forward(int fd)
    {
        char b[256];
        ssize_t n = read(fd, b, sizeof b);
        if (n > 0 && rx_[1] >= 0) {
            ssize_t w = write(rx_[1], b, (size_t)n);
            (void)w;
        }
    }
};
