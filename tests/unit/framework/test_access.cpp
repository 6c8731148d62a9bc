// Who may reach the daemon: the private folder, the socket files' mode and the
// sender's credentials on every datagram received.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/path.h"
#include "support/sandbox.h"

namespace {

constexpr uid_t k_other = 65534;

mode_t mode_of(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(Access, PrivateFolderIsMadeOrTightenedOrRefused)
{
    Sandbox sb;
    const std::string dir = sb.path("/var/3gppp");
    // Loose folders, as an init script's "mkdir -p" leaves them, are tightened.
    for (mode_t loose : {0755, 0777, 01777, 0700}) {
        ASSERT_EQ(0, chmod(dir.c_str(), loose));
        EXPECT_EQ(0, cdmg_private_dir(dir.c_str())) << std::oct << loose;
        EXPECT_EQ(0700u, mode_of(dir) & 07777) << std::oct << loose;
    }
    // Missing: made with its parents.
    const std::string fresh = sb.path("/var/new/3gppp/");
    EXPECT_EQ(0, cdmg_private_dir(fresh.c_str()));
    EXPECT_TRUE(S_ISDIR(mode_of(sb.path("/var/new/3gppp"))));
    EXPECT_EQ(0700u, mode_of(sb.path("/var/new/3gppp")) & 07777);
    // A link (wherever it points), a file or a folder of another user is moved
    // aside, kept as it was, and the folder made afresh; a foreign /var/lock
    // too, while a folder of root's keeps its mode there.
    auto aside = [&](const std::string &p) {
        std::string found, prefix = p.substr(p.rfind('/') + 1) + ".unsafe-";
        DIR *d = opendir(sb.path("/var").c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found = sb.path("/var/") + e->d_name;
        if (d)
            closedir(d);
        return found;
    };
    const std::string link = sb.path("/var/link");
    ASSERT_EQ(0, symlink(dir.c_str(), link.c_str()));
    EXPECT_EQ(0, cdmg_private_dir(link.c_str()));
    EXPECT_TRUE(S_ISDIR(mode_of(link)));
    EXPECT_TRUE(S_ISLNK(mode_of(aside(link))));
    const std::string file = sb.path("/var/file");
    sb.write("/var/file", "x");
    EXPECT_EQ(0, cdmg_private_dir(file.c_str()));
    EXPECT_EQ(0700u, mode_of(file) & 07777);
    EXPECT_TRUE(S_ISREG(mode_of(aside(file))));
    if (geteuid() == 0) {
        const std::string foreign = sb.path("/var/foreign"), lock = sb.path("/var/lock");
        for (const std::string &p : {foreign, lock}) {
            ASSERT_EQ(0, mkdir(p.c_str(), 0777));
            ASSERT_EQ(0, chmod(p.c_str(), 0777));
            ASSERT_EQ(0, chown(p.c_str(), k_other, k_other));
        }
        EXPECT_EQ(0, cdmg_private_dir(foreign.c_str()));
        EXPECT_EQ(0, cdmg_own_dir(lock.c_str()));
        for (const std::string &p : {foreign, lock}) {
            struct stat st;
            ASSERT_EQ(0, lstat(p.c_str(), &st));
            EXPECT_EQ(0u, st.st_uid) << p;
            EXPECT_EQ(p == lock ? 0755u : 0700u, st.st_mode & 07777) << p;
            ASSERT_EQ(0, lstat(aside(p).c_str(), &st)) << p;
            EXPECT_EQ(k_other, st.st_uid);
            EXPECT_EQ(0777u, st.st_mode & 07777);
        }
        ASSERT_EQ(0, chmod(lock.c_str(), 01777));
        EXPECT_EQ(0, cdmg_own_dir(lock.c_str()));
        EXPECT_EQ(01777u, mode_of(lock) & 07777);
    }
}

// Sends text to path from a child process running as uid (0: stays root).
void send_as(uid_t uid, const std::string &path, const char *text)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        _exit(sendto(fd, text, strlen(text), 0, (struct sockaddr *)&a, sizeof a) >= 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Access, SocketIsOwnerOnlyAndOnlyRootOrOwnUserIsHeard)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    Sandbox sb;
    const std::string path = sb.path("/var/3gppp/test_sock");
    int fd = cdmg_create_unix_socket(path.c_str(), SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(0600u, mode_of(path) & 07777);
    // Opened up as a misconfigured router would: the other user's datagram
    // arrives, but the receiver drops it and waits on for a trusted one.
    ASSERT_EQ(0, chmod(sb.path("").c_str(), 0755));
    ASSERT_EQ(0, chmod(sb.path("/var").c_str(), 0755));
    ASSERT_EQ(0, chmod(sb.path("/var/3gppp").c_str(), 0777));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    send_as(k_other, path, "from nobody");
    send_as(0, path, "from root");
    char buf[64] = {0};
    struct timeval tv = {5, 0};
    EXPECT_EQ(9, cdmg_rcvd_msg_fd(fd, buf, sizeof buf - 1, &tv));
    EXPECT_STREQ("from root", buf);
    send_as(k_other, path, "late");
    struct timeval short_tv = {0, 300000};
    EXPECT_EQ(0, cdmg_rcvd_msg_fd(fd, buf, sizeof buf - 1, &short_tv));
    close(fd);
}

}  // namespace
