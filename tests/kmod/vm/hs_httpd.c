/*
 * Tiny HTTP server for the VM test: one fork per TCP connection, answers
 * the first piece of data it receives with a fixed 200 reply; every UDP
 * port given echoes what it receives.
 *
 *   hs_httpd -t PORT [-t PORT ...] [-u PORT ...]
 */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* TCP and UDP ports share these slots, and option parsing stops once they are full. */
#define MAX_SOCKS 8

static const char reply[] =
	"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";

/* Returns a bound socket, also listening if it is TCP, or -1 with nothing left open. */
static int open_sock(int type, int port)
{
	struct sockaddr_in a;
	int one = 1, fd = socket(AF_INET, type, 0);

	if (fd < 0)
		return -1;
	/* Lets a restarted server bind a port whose old connections are still in TIME_WAIT. */
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons((unsigned short)port);
	a.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0 ||
	    (type == SOCK_STREAM && listen(fd, 64) < 0)) {
		close(fd);
		return -1;
	}
	return fd;
}

static void serve_conn(int c)
{
	struct timeval tv = { 3, 0 };
	char buf[4096];

	/* Bounds the life of a child whose client stays silent: read fails after 3 seconds and no
	   reply is sent. */
	setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	if (read(c, buf, sizeof(buf)) > 0)
		(void)!write(c, reply, sizeof(reply) - 1);
	close(c);
}

int main(int argc, char **argv)
{
	struct pollfd pf[MAX_SOCKS];
	int udp[MAX_SOCKS], n = 0, opt;

	/* With SIGCHLD ignored the kernel reaps the children, so none stays a zombie though nobody
	   waits for them. */
	signal(SIGCHLD, SIG_IGN);
	while ((opt = getopt(argc, argv, "t:u:")) != -1 && n < MAX_SOCKS) {
		int type = opt == 't' ? SOCK_STREAM : SOCK_DGRAM;

		if (opt != 't' && opt != 'u')
			return 2;
		pf[n].fd = open_sock(type, atoi(optarg));
		if (pf[n].fd < 0) {
			perror("hs_httpd: bind");
			return 1;
		}
		pf[n].events = POLLIN;
		udp[n++] = type == SOCK_DGRAM;
	}
	for (;;) {
		if (poll(pf, (nfds_t)n, -1) < 0 && errno != EINTR)
			return 1;
		for (int i = 0; i < n; i++) {
			if (!(pf[i].revents & POLLIN))
				continue;
			if (udp[i]) {
				char buf[2048];
				struct sockaddr_in from;
				socklen_t fl = sizeof(from);
				ssize_t r = recvfrom(pf[i].fd, buf, sizeof(buf), 0,
						     (struct sockaddr *)&from, &fl);
				if (r > 0)
					sendto(pf[i].fd, buf, (size_t)r, 0,
					       (struct sockaddr *)&from, fl);
				continue;
			}
			int c = accept(pf[i].fd, NULL, NULL);
			if (c < 0)
				continue;
			/* The child leaves through _exit and never returns to the poll loop. If fork fails,
			   the connection is closed unanswered. */
			if (fork() == 0) {
				serve_conn(c);
				_exit(0);
			}
			/* The child has its own copy; with this one left open the client would see no end of
			   the connection. */
			close(c);
		}
	}
}
