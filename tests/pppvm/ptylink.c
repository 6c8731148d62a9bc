/* A null-modem cable between two pseudo-terminals, for the PPP test VM.
 *   ptylink LINK_A LINK_B
 * Opens two ptys, makes LINK_A and LINK_B symbolic links to their slave
 * devices and copies bytes between the two masters until killed. Each slave
 * is held open here as well, so that a side that closes and reopens its
 * device (chat, then pppd) loses nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static int open_pty(const char *link_path)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0)
		return -1;
	const char *name = ptsname(m);
	int s = name ? open(name, O_RDWR | O_NOCTTY) : -1;
	if (s < 0)
		return -1;
	struct termios t;
	if (tcgetattr(s, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(s, TCSANOW, &t);
	}
	unlink(link_path);
	if (symlink(name, link_path) < 0)
		return -1;
	return m;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: ptylink LINK_A LINK_B\n");
		return 2;
	}
	int fd[2] = {open_pty(argv[1]), open_pty(argv[2])};
	if (fd[0] < 0 || fd[1] < 0) {
		perror("ptylink");
		return 1;
	}
	char buf[4096];
	for (;;) {
		struct pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
		if (poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return 1;
		}
		for (int i = 0; i < 2; i++) {
			if (!(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			ssize_t n = read(fd[i], buf, sizeof buf);
			if (n <= 0) {
				if (n < 0 && errno != EIO && errno != EAGAIN)
					return 1;
				usleep(10000);
				continue;
			}
			for (ssize_t off = 0; off < n;) {
				ssize_t w = write(fd[1 - i], buf + off, (size_t)(n - off));
				if (w < 0) {
					if (errno == EINTR || errno == EAGAIN)
						continue;
					break;
				}
				off += w;
			}
		}
	}
}
