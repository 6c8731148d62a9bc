// Task records of the hotplug and switch events: a pid is killed only while
// it is a live child, and an end message counts only for the recorded task.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "core/events.h"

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

}  // namespace
