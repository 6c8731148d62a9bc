// Figures for the command framework: a get round trip (in-process and from a
// command-line process), daemon throughput with many senders, and, for
// scale, a bare process start and a datagram round trip on this machine.
//
//   bench_framework <path of celld> [rounds]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/path.h"

namespace {

double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Passing null for arg ends the execl list early, so the program runs with no argument. The result
// is the raw wait status; a failed exec shows up there as exit code 127.
int run_wait(const char *prog, const char *arg)
{
    int pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", 1);
        if (null >= 0)
            dup2(null, 1);
        execl(prog, prog, arg, (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    // A signal can interrupt the wait before the child is reaped, so only EINTR is retried.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

double bare_start(int rounds)
{
    double t0 = now_us();
    for (int i = 0; i < rounds; i++)
        run_wait("/bin/true", nullptr);
    return (now_us() - t0) / rounds;
}

// A forked child echoes each datagram and the parent times send plus receive, so one round
// includes two switches between processes. Returns -1 if the socket pair can't be made.
double datagram_round_trip(int rounds)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
        return -1;
    int pid = fork();
    if (pid == 0) {
        char b[64];
        for (;;) {
            ssize_t n = recv(sv[1], b, sizeof b, 0);
            if (n <= 0)
                _exit(0);
            send(sv[1], b, n, 0);
        }
    }
    char b[64] = "daemon_is_start";
    double t0 = now_us();
    for (int i = 0; i < rounds; i++) {
        // 15 characters plus the terminating zero.
        send(sv[0], b, 16, 0);
        recv(sv[0], b, sizeof b, 0);
    }
    double t = (now_us() - t0) / rounds;
    close(sv[0]);
    close(sv[1]);
    // The child holds its own copies of both ends, so the closes above don't end its recv loop;
    // the signal does.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return t;
}

// Returns 1 only for a positive result with the exact reply "OK", so callers can add up the
// results. The reply is freed either way.
int get_once(char *word)
{
    char *argv[2] = {word, nullptr};
    char *reply = nullptr;
    int n = cdmg_get_act(1, argv, 0, &reply, 1, 0);
    int ok = n > 0 && reply && strcmp(reply, "OK") == 0;
    free(reply);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_framework <celld> [rounds]\n");
        return 2;
    }
    const char *celld = argv[1];
    int rounds = argc > 2 ? atoi(argv[2]) : 300;
    char root[] = "/tmp/cb.XXXXXX";
    // mkdtemp writes the final name into root, which is why root is a writable array.
    if (!mkdtemp(root))
        return 1;
    // Set before any fork, so the daemon, the senders and the celld processes all inherit the same
    // root.
    setenv("CELLD_ROOT", root, 1);
    cdmg_mkdir_p(lib3g_path("/var/3gppp"));
    signal(SIGPIPE, SIG_IGN);
    cdmg_init(timer_set, timer_del, timer_handler, CDMG_DAEMON_PATH);

    int daemon = fork();
    if (daemon == 0) {
        int null = open("/dev/null", 1);
        if (null >= 0)
            dup2(null, 1);
        cdmg_daemon(0, "BENCH", nullptr, nullptr);
        _exit(1);
    }
    char word[] = "daemon_is_start";
    // Polls until the daemon answers, sleeping 20 ms after each failure: at most 100 tries, or
    // about 2 s of sleep.
    for (int i = 0; i < 100 && !get_once(word); i++)
        usleep(20000);

    printf("bare process start (fork+exec /bin/true): %8.1f us\n", bare_start(rounds));
    printf("datagram round trip (socketpair):          %8.1f us\n", datagram_round_trip(rounds * 10));

    double t0 = now_us();
    int ok = 0;
    for (int i = 0; i < rounds * 10; i++)
        ok += get_once(word);
    printf("get round trip in-process (cdmg_get_act):  %8.1f us  (%d/%d answered)\n",
           (now_us() - t0) / (rounds * 10), ok, rounds * 10);

    t0 = now_us();
    for (int i = 0; i < rounds; i++)
        run_wait(celld, "daemon_is_start");
    printf("`celld daemon_is_start` (probe + get):     %8.1f us\n", (now_us() - t0) / rounds);

    // With the default 300 rounds, each sender sends 1500 messages, 12000 in total.
    const int senders = 8, each = rounds * 5;
    t0 = now_us();
    for (int s = 0; s < senders; s++) {
        if (fork() == 0) {
            for (int i = 0; i < each; i++)
                cdmg_send_msg_to_daemon(" start  ", 8);
            // _exit skips the stdio flush, so buffered table lines copied by fork aren't printed
            // again by each sender.
            _exit(0);
        }
    }
    for (int s = 0; s < senders; s++)
        while (wait(nullptr) < 0 && errno == EINTR) {
        }
    get_once(word);  // answered after every queued message
    // The time includes forking and reaping the senders as well as the final get.
    double took = now_us() - t0;
    printf("daemon throughput, %d senders x %d msgs:    %8.0f msgs/s (%.1f us each)\n", senders, each,
           senders * each / (took / 1e6), took / (senders * each));

    // The daemon is stopped and reaped before its root directory is removed.
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "rm -rf %s", root);
    return system(cmd) == 0 ? 0 : 1;
}
