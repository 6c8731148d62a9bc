// Timing figures of the footprint benchmark, against a daemon that is already
// running in the scratch root named by CELLD_ROOT:
//
//   bench_footprint get <celld> <rounds> <get word> <local word>...
//       median wall time of <rounds> runs of `celld <get word>` (a get
//       answered by the daemon) and of `celld <local word>...` (a command
//       that never talks to the daemon), run in turns; microseconds.
//   bench_footprint flood <senders> <messages each> oneshot|persistent
//       every sender process sends its messages (" start  ", a daemon-only
//       command) to the daemon socket: each through its own one-shot sender
//       socket, as `celld <cmd> -s` and the modules send (oneshot), or all
//       through one socket per sender (persistent). The clock runs from the moment the
//       senders are let go until a get queued behind all their messages is
//       answered (the daemon reads its socket in order). Sends that fail are
//       counted as dropped, not as handled.
//
// Output lines are "key value ..." for bench/footprint/footprint.py.
#include <algorithm>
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
#include <vector>

#include "framework/cdmg.h"
#include "lib/path.h"

namespace {

double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Runs argv with stdout and stderr on /dev/null; wall time in microseconds,
// negative when the program did not exit with 0.
double run_timed(char **argv)
{
    double t0 = now_us();
    int pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    double t = now_us() - t0;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int get_once()
{
    char word[] = "daemon_is_start";
    char *argv[2] = {word, nullptr};
    char *reply = nullptr;
    int n = cdmg_get_act(1, argv, 0, &reply, 30, 0);
    int ok = n > 0 && reply && strcmp(reply, "OK") == 0;
    free(reply);
    return ok;
}

int bench_get(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    char *celld = argv[2];
    int rounds = atoi(argv[3]);
    char *get[3] = {celld, argv[4], nullptr};
    std::vector<char *> local{celld};
    for (int i = 5; i < argc; i++)
        local.push_back(argv[i]);
    local.push_back(nullptr);
    std::vector<double> tg, tl;
    int failed = 0;
    for (int i = 0; i < rounds + 5; i++) {
        double g = run_timed(get);
        double l = run_timed(local.data());
        failed += g < 0 || l < 0;
        if (i >= 5) {  // the first runs warm the caches
            tg.push_back(g < 0 ? -g : g);
            tl.push_back(l < 0 ? -l : l);
        }
    }
    printf("get_us %.0f\nlocal_us %.0f\nfailed %d\n", median(tg), median(tl), failed);
    return 0;
}

// One sender: waits at the gate, sends, writes its count of dropped
// messages to out.
void sender(int gate, int out, int each, int persistent)
{
    char c;
    while (read(gate, &c, 1) < 0 && errno == EINTR) {
    }
    static const char msg[] = " start  ";
    int dropped = 0;
    if (!persistent) {
        for (int i = 0; i < each; i++)
            dropped += cdmg_send_msg_to_daemon(msg, sizeof msg - 1) < 0;
    } else {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un to = *cdmg_create_unix_addr(g_cdmg_daemon_addr);
        for (int i = 0; i < each; i++)
            dropped += cdmg_send_msg_fd(fd, (struct sockaddr *)&to, sizeof to, msg, sizeof msg - 1) < 0;
        close(fd);
    }
    _exit(write(out, &dropped, sizeof dropped) == sizeof dropped ? 0 : 1);
}

void flood(int senders, int each, int persistent, const char *label)
{
    int gate[2], counts[2];
    if (pipe(gate) != 0 || pipe(counts) != 0)
        return;
    std::vector<int> pids;
    for (int s = 0; s < senders; s++) {
        int pid = fork();
        if (pid == 0) {
            close(gate[1]);
            close(counts[0]);
            sender(gate[0], counts[1], each, persistent);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(counts[1]);
    usleep(200000);  // every sender is at the gate
    double t0 = now_us();
    close(gate[1]);
    int dropped = 0;
    for (int pid : pids) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            dropped += each;
    }
    double sent = now_us() - t0;
    int answered = get_once();
    double took = now_us() - t0;
    int n = 0;
    while (read(counts[0], &n, sizeof n) == sizeof n)
        dropped += n;
    close(counts[0]);
    int handled = senders * each - dropped;
    printf("%s senders %d each %d dropped %d answered %d sent_s %.3f took_s %.3f msgs_per_s %.0f\n", label,
           senders, each, dropped, answered, sent / 1e6, took / 1e6, handled / (took / 1e6));
}

int bench_flood(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    int senders = atoi(argv[2]), each = atoi(argv[3]);
    int persistent = strcmp(argv[4], "persistent") == 0;
    if (!get_once()) {
        fprintf(stderr, "bench_footprint: no daemon answers in %s\n", lib3g_root());
        return 1;
    }
    flood(senders, each, persistent, argv[4]);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    cdmg_init(timer_set, timer_del, timer_handler, CDMG_DAEMON_PATH);
    int r = 2;
    if (argc > 1 && strcmp(argv[1], "get") == 0)
        r = bench_get(argc, argv);
    else if (argc > 1 && strcmp(argv[1], "flood") == 0)
        r = bench_flood(argc, argv);
    if (r == 2)
        fprintf(stderr, "usage: bench_footprint get <celld> <rounds> <get word> <local word>...\n"
                        "       bench_footprint flood <senders> <messages each> oneshot|persistent\n");
    return r;
}
