// Fuzz support: a private CELLD_ROOT for the harness process, and the input
// split into parts.
//
// The root is a fresh directory under /tmp with the folders celld writes to;
// it is removed when the process ends. Harnesses never start programs and
// touch no path outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzsupport {

inline std::string &root_dir()
{
    static std::string dir;
    return dir;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

inline void remove_root() { nftw(root_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Creates the root once per process and points CELLD_ROOT at it.
inline const std::string &root()
{
    std::string &dir = root_dir();
    if (dir.empty()) {
        char tmpl[] = "/tmp/celld-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        setenv("CELLD_ROOT", dir.c_str(), 1);
        for (const char *d : {"/var", "/var/3gppp", "/var/dev", "/etc", "/etc/usb_modeswitch.d", "/dev"})
            mkdir((dir + d).c_str(), 0755);
        atexit(remove_root);
    }
    return dir;
}

// Writes bytes to a router path inside the root (replacing the file).
inline void put_file(const char *abs, const uint8_t *data, size_t size)
{
    std::string path = root() + abs;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
}

// The input as consecutive parts separated by a NUL byte; the last part runs
// to the end. Each part is handed out as a NUL-terminated heap copy of exactly
// its length plus one, so that any read past it is caught.
class Parts {
public:
    Parts(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    // The next part as a string (empty when the input is used up).
    std::string next()
    {
        const uint8_t *z = static_cast<const uint8_t *>(memchr(p_, 0, (size_t)(end_ - p_)));
        const uint8_t *stop = z ? z : end_;
        std::string s(reinterpret_cast<const char *>(p_), (size_t)(stop - p_));
        p_ = z ? z + 1 : end_;
        return s;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// A heap buffer of exactly n bytes (ASan sees every byte past it).
struct Buf {
    explicit Buf(size_t n) : size(n), p(static_cast<char *>(malloc(n ? n : 1))) { memset(p, 'Z', n ? n : 1); }
    ~Buf() { free(p); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    size_t size;
    char *p;
};

// A heap copy of text with its terminator and nothing more.
struct Text {
    explicit Text(const std::string &s) : p(static_cast<char *>(malloc(s.size() + 1)))
    {
        memcpy(p, s.c_str(), s.size() + 1);
    }
    ~Text() { free(p); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    char *p;
};

// Aborts (a finding) when the condition does not hold.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

}  // namespace fuzzsupport
