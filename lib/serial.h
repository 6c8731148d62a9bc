// Serial AT exchange: write a command to a modem port, collect the answer.
//
// An exchange ends when the answer holds an end marker ("OK", "ERROR",
// "NO CARRIER", "NO ANSWER", anywhere, case-sensitive), when the caller's stop
// test says so, when the answer is full, or when the time-out expires.
//
// The exchange never terminates the answer: callers clear their buffer and
// give an answer size one smaller than it.
#pragma once

// 1 when path (open as fd, or with fd -1 as the path names it now) is a
// character device and, for a node of /var/dev, the one sysfs names for
// that tty (/sys/class/tty/<name>/dev).
int lib3g_tty_node_ok(int fd, const char *path);
// Opens a modem port (O_RDWR|O_NONBLOCK|O_NOCTTY, under the root prefix),
// refused (ENODEV) unless lib3g_tty_node_ok.
// A USB serial port whose last close is still being finished by the kernel
// (its output drained to the dongle) refuses to open with EAGAIN for a
// moment: the open is tried again every 100 ms for up to 3 s. A descriptor,
// or -1 with errno set.
int lib3g_tty_open(const char *path);
// The open(2) lib3g_tty_open calls; tests replace it.
extern int (*lib3g_tty_open_hook)(const char *path, int flags);

// Stop test: (answer so far, its length, caller's argument) -> non-zero stops.
typedef int (*lib3g_serial_stop_t)(const char *answer, int len, const char *arg);

// Opens path (O_RDWR|O_NONBLOCK|O_NOCTTY), runs one exchange in raw mode and
// closes it. -1 when the port cannot be opened; otherwise as below.
int lib3g_serial_send_recv(const char *path, const char *cmd, int cmdlen, char *answer,
                           int answer_size, int tmo_s, int tmo_us, int delay_s, int delay_us,
                           lib3g_serial_stop_t stop, const char *stop_arg);

// One exchange on an open descriptor. keep_attr 0 switches the port to raw
// mode for the exchange and restores it afterwards; 1 leaves it alone.
// Result:
//   -1  the write failed (nothing read, answer untouched);
//   bytes written, when no answer buffer is given;
//   length of the last chunk read, when an end marker or the stop test ended it;
//   a positive value (1) when the answer size or 1023 bytes were reached;
//   0   time-out (what arrived until then is still delivered).
int __lib3g_serial_send_recv(int fd, int keep_attr, const char *cmd, int cmdlen, char *answer,
                             int answer_size, int tmo_s, int tmo_us, int delay_s, int delay_us,
                             lib3g_serial_stop_t stop, const char *stop_arg);

// restore 0: save the port's attributes (one copy per process), flush unread
// input and switch to raw mode; non-zero: apply the saved copy. 0 or -1.
int lib3g_serial_attr_change_for_dongle(int fd, int restore);

// 1 when the first min(len, 1023) bytes of text hold an end marker.
int lib3g_at_is_end(const char *text, int len);

// 1 when the port at path answers "AT" (its echo or "OK"), tried twice.
int lib3g_is_support_at_cmd(const char *path);

