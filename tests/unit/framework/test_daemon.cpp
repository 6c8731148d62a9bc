// Becoming the daemon: the start-up function runs with the socket bound, so
// the answers to what it sends (the upper module's to "getconns") arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/fmt.h"
#include "support/sandbox.h"

namespace {

int g_result_fd = -1;

// Start-up function: sends a datagram to the daemon's own socket, reports
// whether it could, and ends the daemon.
void probe_socket(void *)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    lib3g_copy(a.sun_path, g_cdmg_daemon_addr);
    char ok = sendto(fd, "answer", 6, 0, (struct sockaddr *)&a, sizeof a) == 6 ? '1' : '0';
    (void)!write(g_result_fd, &ok, 1);
    _exit(0);
}

TEST(Daemon, StartUpRunsWithTheSocketBound)
{
    Sandbox sb;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        g_result_fd = fds[1];
        lib3g_copy(g_cdmg_daemon_addr, sb.path("/var/3gppp/unix_socket_3g_msg_daemon").c_str());
        cdmg_daemon(0, "T", probe_socket, nullptr);
        _exit(3);  // the socket could not be made
    }
    close(fds[1]);
    char ok = 0;
    EXPECT_EQ(1, read(fds[0], &ok, 1));
    close(fds[0]);
    EXPECT_EQ('1', ok);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
