// Task records of the hotplug and switch events: a pid is killed only while
// it is a live child, and an end message counts only for the recorded task.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/events.h"
#include "framework/cdmg.h"
#include "lib/fmt.h"
#include "support/sandbox.h"

namespace {

// A process that is not a child of this one: the grandchild of a child that
// has already ended. Its pid, or -1.
int orphan_sleeper()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(fds[0]);
            close(fds[1]);
            sleep(30);
            _exit(0);
        }
        if (write(fds[1], &grandchild, sizeof grandchild) < 0)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    pid_t got = -1;
    if (read(fds[0], &got, sizeof got) != sizeof got)
        got = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return got;
}

TEST(EventTasks, OnlyALiveChildIsKilled)
{
    // A pid that is no (longer a) child of ours is never signalled.
    int other = orphan_sleeper();
    ASSERT_GT(other, 1);
    int slot = other;
    mngr_task_kill(&slot, SIGKILL);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(kill(other, 0), 0);  // still alive
    kill(other, SIGKILL);

    // A running task of ours is.
    pid_t child = fork();
    if (child == 0) {
        sleep(30);
        _exit(0);
    }
    slot = child;
    mngr_task_kill(&slot, SIGKILL);
    EXPECT_EQ(slot, 0);
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(EventTasks, EndMessagesCountOnlyForTheRecordedTask)
{
    struct Case {
        int recorded;
        const char *pid_word;  // nullptr: no --pid
        int current;
    } cases[] = {
        {1234, "--pid=1234", 1},
        {1234, "--pid=999", 0},
        {1234, "--pid=12345", 0},
        {1234, "--pid=1234x", 0},
        {1234, nullptr, 1},
        {0, "--pid=1234", 0},
        {0, nullptr, 0},
    };
    for (const Case &c : cases) {
        char word[] = "hotplugend";
        char pid[32] = "";
        if (c.pid_word)
            snprintf(pid, sizeof pid, "%s", c.pid_word);
        char *argv[] = {word, c.pid_word ? pid : nullptr, nullptr};
        EXPECT_EQ(mngr_task_is_current(&c.recorded, argv), c.current)
            << c.recorded << " " << (c.pid_word ? c.pid_word : "-");
    }
}

// The starter records the task in its slot; the task's end report carries
// its options and its pid, and counts as the recorded task's end.
TEST(EventTasks, TheStarterRecordsTheTaskAndItsEndReportCarriesItsPid)
{
    Sandbox sb;
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    lib3g_copy(a.sun_path, sizeof a.sun_path, sb.path(CDMG_DAEMON_PATH).c_str());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a));
    char saved[sizeof g_cdmg_daemon_addr];
    memcpy(saved, g_cdmg_daemon_addr, sizeof saved);
    lib3g_copy(g_cdmg_daemon_addr, sizeof g_cdmg_daemon_addr, a.sun_path);

    int slot = 0;
    int pid = mngr_task_start(&slot);
    if (pid == 0)
        mngr_task_end("dial_mngr_dial_chat_end", "-1 --dialid=3");
    ASSERT_GT(pid, 1);
    EXPECT_EQ(slot, pid);
    char buf[256];
    ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    EXPECT_EQ(std::string(buf),
              " dial_mngr_dial_chat_end  -1 --dialid=3 --pid=" + std::to_string(pid));
    int argc = 0;
    char *argv[CDMG_ARGV_SIZE];
    ASSERT_GE(cdmg_cmd_to_argv(buf, &argc, argv), 0);
    EXPECT_EQ(mngr_task_is_current(&slot, argv), 1);
    mngr_task_clear(&slot);
    EXPECT_EQ(slot, 0);
    int st = -1;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    memcpy(g_cdmg_daemon_addr, saved, sizeof saved);
    close(sock);
}

}  // namespace
