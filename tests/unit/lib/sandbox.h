// A scratch CELLD_ROOT for tests that need files under /sys, /proc, /var.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Owns a temporary folder and points CELLD_ROOT at it. The variable belongs to the whole process,
// and the destructor unsets it, so only one Sandbox should live at a time.
class Sandbox {
public:
    Sandbox()
    {
        // Must be a writable array, as mkdtemp puts the final name into it.
        char tmpl[] = "/tmp/celld-unit-XXXXXX";
        const char *d = mkdtemp(tmpl);
        root_ = d ? d : "";
        setenv("CELLD_ROOT", root_.c_str(), 1);
    }
    ~Sandbox()
    {
        unsetenv("CELLD_ROOT");
        std::string cmd = "rm -rf '" + root_ + "'";
        int r = system(cmd.c_str());
        (void)r;
    }
    const std::string &root() const { return root_; }
    std::string at(const std::string &abs) const { return root_ + abs; }

    // For "/var/3gppp" the first round makes /var and the second /var/3gppp. A folder that exists
    // already just makes mkdir fail, which is ignored. An empty path skips the loop.
    void mkdirs(const std::string &abs) const
    {
        std::string p = root_;
        size_t i = 1;
        while (i <= abs.size()) {
            size_t j = abs.find('/', i);
            if (j == std::string::npos)
                j = abs.size();
            p = root_ + abs.substr(0, j);
            mkdir(p.c_str(), 0755);
            i = j + 1;
        }
    }
    void write(const std::string &abs, const std::string &content) const
    {
        mkdirs(abs.substr(0, abs.rfind('/')));
        int fd = open(at(abs).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // The global scope is needed, since the member of the same name would be found first.
            ssize_t w = ::write(fd, content.data(), content.size());
            (void)w;
            close(fd);
        }
    }
    // Only the link's own path is placed under the root; target is stored as given, so it can name
    // a pty outside.
    void link(const std::string &abs, const std::string &target) const
    {
        mkdirs(abs.substr(0, abs.rfind('/')));
        int r = symlink(target.c_str(), at(abs).c_str());
        (void)r;
    }
    // The marker for a file that cannot be opened lets a test tell it from an empty one.
    std::string read(const std::string &abs) const
    {
        std::string s;
        int fd = open(at(abs).c_str(), O_RDONLY);
        if (fd < 0)
            return "<missing>";
        char b[4096];
        ssize_t n;
        while ((n = ::read(fd, b, sizeof b)) > 0)
            s.append(b, (size_t)n);
        close(fd);
        return s;
    }

private:
    std::string root_;
};
