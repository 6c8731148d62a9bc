// A scratch CELLD_ROOT for one test: the program's absolute paths land in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Creates a temporary directory, points CELLD_ROOT at it and removes both when the object goes out
// of scope. Tests build their fake tree through write, link and mkdirs, which take absolute paths
// and prefix them with the root, as path does for direct access. CELLD_ROOT is process-wide, so
// two live instances would overwrite each other's setting.
class Sandbox {
public:
    Sandbox()
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/celld-modem-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("CELLD_ROOT", root_.c_str(), 1);
        mkdirs("/var/3gppp");
        mkdirs("/var/dev");
        // MODEM_TEST_DEBUG=1: the program's diagnostics go to <root>/dev/console,
        // and the root is kept.
        if (getenv("MODEM_TEST_DEBUG")) {
            write("/var/3g_debug", "");
            write("/dev/console", "");
            keep_ = true;
            fprintf(stderr, "sandbox %s\n", root_.c_str());
        }
    }
    ~Sandbox()
    {
        unsetenv("CELLD_ROOT");
        if (keep_)
            return;
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", root_.c_str());
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    std::string path(const std::string &abs) const { return root_ + abs; }

    void mkdirs(const std::string &abs) const
    {
        // Creates one level per pass: "/var/dev" gives root/var, then root/var/dev. An existing
        // directory just makes mkdir fail, which is ignored.
        std::string p = root_;
        size_t i = 0;
        while (i < abs.size()) {
            size_t j = abs.find('/', i + 1);
            if (j == std::string::npos)
                j = abs.size();
            p += abs.substr(i, j - i);
            mkdir(p.c_str(), 0755);
            i = j;
        }
    }

    void write(const std::string &abs, const std::string &content) const
    {
        mkdirs(abs.substr(0, abs.rfind('/')));
        FILE *f = fopen(path(abs).c_str(), "wb");
        if (!f)
            return;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    void link(const std::string &abs, const std::string &target) const
    {
        // Only the link's own path gets the root prefix; the target is stored verbatim, so a
        // relative one resolves from the link's directory.
        mkdirs(abs.substr(0, abs.rfind('/')));
        if (symlink(target.c_str(), path(abs).c_str()) != 0)
            perror("symlink");
    }

private:
    std::string root_;
    bool keep_ = false;
};
