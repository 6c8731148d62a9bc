// A simulated USB dongle for the modem tests: a fake sysfs tree inside the
// sandbox root and, per tty, a fake modem (support/fake_modem.h) whose script
// plays the SIM and the network. The test changes the script while the far ends run (it lives in
// shared memory).
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "support/fake_modem.h"
#include "support/sandbox.h"
#include "support/sysfs.h"

struct FakeSim {
    char state[16];    // "READY", "SIM PIN", "SIM PUK", "NOSIM", "SILENT" (no answer)
    int busy;          // this many +CPIN? answers report "SIM busy" first
    char pin[12];
    char puk[12];
    int pin_retry;
    int puk_retry;
    int lock;          // SIM lock on (1) or off (0); -1: the lock query fails
    int creg[16];      // registration <stat> per query, the last one repeats; -1: no answer
    int creg_n;
    int creg_i;
    char csq[32];      // "+CSQ: " payload
    char cops[16];     // operator code, "" when the network gives none
    char cimi[20];     // IMSI, "" answers ERROR
    char model[16];
    char raw_cmd[24];  // this command is answered with raw, bytes as a real device sent them
    char raw[256];
    char report[64];   // an unsolicited report ("^MODE:5,4") sent before every answer
};

class FakeDongle {
public:
    struct Tty {
        std::string name;
        bool answers;
        bool interrupt;
    };

    // ttys in the order they are created (and so, usually, listed).
    FakeDongle(Sandbox &sb, std::vector<Tty> ttys, int sublevel = 30, const char *vid = "12d1\n",
               const char *pid = "1001\n")
    {
        sim = (FakeSim *)mmap(nullptr, sizeof(FakeSim), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        memset(sim, 0, sizeof *sim);
        strcpy(sim->state, "READY");
        strcpy(sim->pin, "1234");
        strcpy(sim->puk, "12345678");
        sim->pin_retry = 3;
        sim->puk_retry = 10;
        sim->creg[0] = 1;
        sim->creg_n = 1;
        strcpy(sim->csq, "31,99");
        strcpy(sim->cops, "46001");
        strcpy(sim->cimi, "460010123456789");
        strcpy(sim->model, "E1750");

        // Device nodes reach the pseudo-terminals through a fake `mknod` first
        // on PATH: a node made for 136:N becomes a link to /dev/pts/N (a node
        // of our own would name the host's pty instance, not the test's).
        sb.tool("mknod", "#!/bin/sh\n# mknod -m MODE PATH c MAJOR MINOR\nexec ln -s /dev/pts/$6 \"$3\"\n");

        FakeSysfs sys(sb, sublevel);
        sys.ids(vid, pid);
        int i = 0;
        for (const Tty &t : ttys)
            add_tty(sys, i++, t);
    }

    ~FakeDongle()
    {
        modems_.clear();
        munmap(sim, sizeof *sim);
    }

    int count(const char *cmd) const { return log.count(cmd); }

    void set_creg(std::vector<int> seq)
    {
        sim->creg_n = (int)seq.size();
        sim->creg_i = 0;
        for (size_t i = 0; i < seq.size() && i < 16; i++)
            sim->creg[i] = seq[i];
    }

    FakeSim *sim;
    CommandLog log;  // what all the ttys received

private:
    void add_tty(const FakeSysfs &sys, int i, const Tty &t)
    {
        modems_.emplace_back(new FakeModem({}, [this](const std::string &cmd) { return answer(cmd); }, &log));
        FakeModem &m = *modems_.back();
        sys.tty(i, t.name, "136:" + std::to_string(m.pts()) + "\n", t.interrupt ? "Interrupt" : "Bulk");
        if (t.answers)
            m.start();
    }

    static bool starts(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

    // Quoted fields of a command, in order.
    static std::vector<std::string> quoted(const std::string &s)
    {
        std::vector<std::string> out;
        size_t i = 0;
        while ((i = s.find('"', i)) != std::string::npos) {
            size_t j = s.find('"', i + 1);
            if (j == std::string::npos)
                break;
            out.push_back(s.substr(i + 1, j - i - 1));
            i = j + 1;
        }
        return out;
    }

    std::string ok(const std::string &body = "") { return body.empty() ? "\r\nOK\r\n" : "\r\n" + body + "\r\n\r\nOK\r\n"; }

    std::string wrong_code()
    {
        if (--sim->pin_retry <= 0)
            strcpy(sim->state, "SIM PUK");
        return "\r\n+CME ERROR: 16\r\n";
    }

    std::string answer(const std::string &cmd)
    {
        std::string a = answer_only(cmd);
        return sim->report[0] && !a.empty() ? "\r\n" + std::string(sim->report) + "\r\n" + a : a;
    }

    std::string answer_only(const std::string &cmd)
    {
        if (!strcmp(sim->state, "SILENT"))
            return "";
        if (sim->raw_cmd[0] && cmd == sim->raw_cmd)
            return sim->raw;
        if (cmd == "AT" || cmd == "AT+CREG=0" || cmd == "AT+COPS=0,2" || cmd == "AT+CMEE=1" || cmd == "ATH")
            return ok();
        if (cmd == "AT+CREG?") {
            int i = sim->creg_i < sim->creg_n ? sim->creg_i : sim->creg_n - 1;
            sim->creg_i++;
            int stat = sim->creg[i < 0 ? 0 : i];
            if (stat < 0)
                return "";
            return ok("+CREG: 0," + std::to_string(stat));
        }
        if (cmd == "AT+CPIN?") {
            if (sim->busy > 0) {
                sim->busy--;
                return "\r\n+CME ERROR: SIM busy\r\n";
            }
            if (!strcmp(sim->state, "NOSIM"))
                return "\r\n+CME ERROR: 10\r\n";
            return ok(std::string("+CPIN: ") + sim->state);
        }
        if (cmd == "AT^CPIN?") {
            char b[64];
            snprintf(b, sizeof b, "^CPIN: %s,%d,%d,%d,10,3", sim->state, sim->pin_retry, sim->puk_retry,
                     sim->pin_retry);
            return ok(b);
        }
        if (starts(cmd, "AT+CPIN=")) {
            std::vector<std::string> q = quoted(cmd);
            if (q.size() == 1 && !strcmp(sim->state, "SIM PIN")) {
                if (q[0] != sim->pin)
                    return wrong_code();
                strcpy(sim->state, "READY");
                sim->pin_retry = 3;
                return ok();
            }
            if (q.size() == 2 && !strcmp(sim->state, "SIM PUK")) {
                if (q[0] != sim->puk) {
                    sim->puk_retry--;
                    return "\r\n+CME ERROR: 16\r\n";
                }
                snprintf(sim->pin, sizeof sim->pin, "%s", q[1].c_str());
                strcpy(sim->state, "READY");
                sim->pin_retry = 3;
                return ok();
            }
            return "\r\n+CME ERROR: 3\r\n";
        }
        if (starts(cmd, "AT+CPWD=")) {
            std::vector<std::string> q = quoted(cmd);
            if (q.size() != 3 || q[1] != sim->pin)
                return wrong_code();
            snprintf(sim->pin, sizeof sim->pin, "%s", q[2].c_str());
            sim->pin_retry = 3;
            return ok();
        }
        if (cmd == "at+clck=\"SC\",2") {
            if (sim->lock < 0)
                return "\r\nERROR\r\n";
            return ok("+CLCK: " + std::to_string(sim->lock));
        }
        if (starts(cmd, "AT+CLCK=\"SC\",")) {
            std::vector<std::string> q = quoted(cmd);
            if (q.size() != 2 || q[1] != sim->pin)
                return wrong_code();
            sim->lock = cmd[strlen("AT+CLCK=\"SC\",")] == '1';
            return ok();
        }
        if (cmd == "AT+CSQ")
            return ok(std::string("+CSQ: ") + sim->csq);
        if (cmd == "AT+COPS?")
            return sim->cops[0] ? ok(std::string("+COPS: 0,2,\"") + sim->cops + "\",2") : ok("+COPS: 0");
        if (cmd == "AT+CIMI")
            return sim->cimi[0] ? ok(sim->cimi) : "\r\nERROR\r\n";
        if (cmd == "AT+CGMM")
            return ok(sim->model);
        if (cmd == "AT+CGSN")
            return ok("358191019817305");
        if (cmd == "AT+CAOC=0")
            return ok("+CAOC: \"000012\"");
        return "\r\nERROR\r\n";
    }

    std::vector<std::unique_ptr<FakeModem>> modems_;
};
