// The root object, and waiting for a child the SIGCHLD handler collected.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "core/mngr.h"
#include "core/proc.h"
#include "lib/signal.h"

namespace {

// Checks that a root object survives repeated starts and resets, and that a waiter still learns
// the exit status of a child the SIGCHLD handler has already reaped. A second mngr_start returns
// the existing root with its first mask, and subs_created keeps sub-objects from being created
// later. The signal test installs the handler through signal_init and puts the default action back
// at its end.
TEST(Mngr, StartKeepsTheFirstRoot)
{
    mngr_t *root = nullptr;
    ASSERT_EQ(0, mngr_start(&root, 0x11));
    mngr_t *first = root;
    ASSERT_EQ(0, mngr_start(&root, 0x27));
    EXPECT_EQ(first, root);
    EXPECT_EQ(0x11u, root->subs_mask);
    EXPECT_EQ(nullptr, root->at);
    EXPECT_EQ(nullptr, root->dial);
    EXPECT_EQ(1, root->subs_created);
    mngr_free(root);
}

TEST(Mngr, InitKeepsWiringAndClearsState)
{
    mngr_t *root = mngr_new(0);
    ASSERT_NE(nullptr, root);
    root->is_daemon = 1;
    root->do_hotplug = 11;
    root->do_switch = 12;
    root->do_get_struct = 13;
    root->do_get_status = 14;
    root->do_demand_wait = 15;
    root->self_pid = 16;
    strcpy(root->hotplug_result, "ready");
    EXPECT_EQ(0, mngr_init(root));
    EXPECT_EQ(1, root->is_daemon);
    EXPECT_EQ(1, root->subs_created);
    EXPECT_EQ(0u, root->subs_mask);
    EXPECT_EQ(0, root->do_hotplug + root->do_switch + root->do_get_struct + root->do_get_status +
                     root->do_demand_wait + root->self_pid);
    EXPECT_STREQ("", root->hotplug_result);
    EXPECT_EQ(-1, mngr_init(nullptr));

    // A root that created its sub-objects once creates nothing more.
    mngr_create_subs(root, 0x17f);
    EXPECT_EQ(0u, root->subs_mask);
    mngr_free(root);
}

TEST(Signals, WaiterGetsAChildTheHandlerCollected)
{
    ASSERT_EQ(0, signal_init());
    int pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(3);
    // Let the child end and the SIGCHLD handler collect it first.
    for (int i = 0; i < 50; i++) {
        // Signal 0 still succeeds on a zombie, so a failure means the child was reaped. The loop
        // gives up after 50 waits of 20 ms, one second.
        if (kill(pid, 0) != 0)
            break;
        usleep(20000);
    }
    usleep(100000);
    int status = -1;
    EXPECT_EQ(pid, signal_waitpid(pid, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    // A collected status is handed out once; a second wait for the same pid fails.
    EXPECT_EQ(-1, signal_waitpid(pid, &status));
    signal(SIGCHLD, SIG_DFL);
}

}  // namespace
