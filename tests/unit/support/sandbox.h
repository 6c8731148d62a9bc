// A scratch CELLD_ROOT for one test: the program's absolute paths land in it.
//
// It starts with /var/3gppp and /var/dev, the folders main makes at every
// start. CELLD_TEST_DEBUG=1 keeps the root and turns the program's
// diagnostics on (they go to <root>/dev/console).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The whole file into out; false when it cannot be opened.
inline bool read_whole(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return true;
}

// The whole file, "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::string s;
    read_whole(path, s);
    return s;
}

class Sandbox {
public:
    Sandbox()
    {
        char tmpl[] = "/tmp/celld-unit-XXXXXX";
        const char *d = mkdtemp(tmpl);
        root_ = d ? d : "";
        setenv("CELLD_ROOT", root_.c_str(), 1);
        mkdirs("/var/3gppp");
        mkdirs("/var/dev");
        if (getenv("CELLD_TEST_DEBUG")) {
            write("/var/3g_debug", "");
            write("/dev/console", "");
            keep_ = true;
            fprintf(stderr, "sandbox %s\n", root_.c_str());
        }
    }
    ~Sandbox()
    {
        if (!saved_path_.empty())
            setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("CELLD_ROOT");
        if (keep_)
            return;
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", root_.c_str());
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const std::string &root() const { return root_; }
    // Where an absolute path of the program lands.
    std::string path(const std::string &abs) const { return root_ + abs; }

    void mkdirs(const std::string &abs) const
    {
        size_t i = 0;
        while (i < abs.size()) {
            size_t j = abs.find('/', i + 1);
            if (j == std::string::npos)
                j = abs.size();
            mkdir(path(abs.substr(0, j)).c_str(), 0755);
            i = j;
        }
    }

    // Writes a file, making its folders.
    void write(const std::string &abs, const std::string &content) const
    {
        mkdirs(abs.substr(0, abs.rfind('/')));
        FILE *f = fopen(path(abs).c_str(), "wb");
        if (!f) {
            ADD_FAILURE() << "cannot write " << path(abs);
            return;
        }
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    void link(const std::string &abs, const std::string &target) const
    {
        mkdirs(abs.substr(0, abs.rfind('/')));
        if (symlink(target.c_str(), path(abs).c_str()) != 0)
            perror("symlink");
    }

    // A modem port's node /var/dev/<name> standing for the pty slave, and the
    // numbers sysfs gives for <name> made the slave's, as the
    // program checks the node it opens against them.
    void tty_node(const std::string &abs, const std::string &slave) const
    {
        unlink(path(abs).c_str());
        link(abs, slave);
        struct stat st;
        std::string dev = "/sys/class/tty" + abs.substr(abs.rfind('/')) + "/dev";
        if (stat(slave.c_str(), &st) == 0)
            write(dev, std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
    }

    // The whole file, "<missing>" when there is none.
    std::string read(const std::string &abs) const
    {
        std::string s;
        return read_whole(path(abs), s) ? s : "<missing>";
    }

    // An external program the code under test finds first on PATH (until
    // the sandbox ends): a shell script in <root>/tools.
    void tool(const std::string &name, const std::string &script)
    {
        write("/tools/" + name, script);
        chmod(path("/tools/" + name).c_str(), 0755);
        if (!saved_path_.empty())
            return;
        const char *p = getenv("PATH");
        saved_path_ = p ? p : "/usr/bin:/bin";
        setenv("PATH", (path("/tools") + ":" + saved_path_).c_str(), 1);
    }

private:
    std::string root_;
    std::string saved_path_;
    bool keep_ = false;
};
