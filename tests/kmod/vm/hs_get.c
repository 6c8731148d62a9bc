/*
 * Tiny HTTP client for the VM test.
 *
 *   hs_get [-w MS] [-m METHOD] [-b BYTES] ADDR PORT PATH   HTTP request
 *   hs_get [-w MS] -r TEXT ADDR PORT                       raw TCP data
 *   hs_get [-w MS] -u TEXT ADDR PORT                       UDP datagram
 *
 * Prints "ok" and exits 0 when an answer came back within MS milliseconds
 * (default 2000), otherwise prints "timeout" or the error and exits 1.
 * -b pads a POST body to BYTES bytes.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int wait_for(int fd, short ev, int ms)
{
	struct pollfd p = { fd, ev, 0 };
	int r = poll(&p, 1, ms);

	return r > 0 ? 0 : -1;
}

static int fail(const char *what)
{
	if (errno == ETIMEDOUT || errno == EINPROGRESS || errno == EAGAIN)
		printf("timeout\n");
	else
		printf("error: %s: %s\n", what, strerror(errno));
	return 1;
}

int main(int argc, char **argv)
{
	const char *method = "GET", *raw = NULL, *udp = NULL;
	static char req[70000];
	struct sockaddr_in a;
	int ms = 2000, body = 0, opt, fd;
	size_t len;
	char buf[512];

	while ((opt = getopt(argc, argv, "w:m:b:r:u:")) != -1) {
		switch (opt) {
		case 'w': ms = atoi(optarg); break;
		case 'm': method = optarg; break;
		case 'b': body = atoi(optarg); break;
		case 'r': raw = optarg; break;
		case 'u': udp = optarg; break;
		default: return 2;
		}
	}
	if (argc - optind < ((raw || udp) ? 2 : 3))
		return 2;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons((unsigned short)atoi(argv[optind + 1]));
	if (inet_pton(AF_INET, argv[optind], &a.sin_addr) != 1)
		return 2;

	if (raw || udp) {
		len = (size_t)snprintf(req, sizeof(req), "%s", raw ? raw : udp);
	} else {
		if (body > 60000)
			body = 60000;
		len = (size_t)snprintf(req, sizeof(req),
			"%s %s HTTP/1.0\r\nHost: %s\r\nContent-Length: %d\r\n\r\n",
			method, argv[optind + 2], argv[optind], body);
		memset(req + len, 'x', (size_t)body);
		len += (size_t)body;
	}

	fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
	if (fd < 0)
		return fail("socket");
	fcntl(fd, F_SETFL, O_NONBLOCK);
	if (connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		if (errno != EINPROGRESS)
			return fail("connect");
		if (wait_for(fd, POLLOUT, ms) < 0)
			return fail("connect");
		int err = 0;
		socklen_t el = sizeof(err);
		getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
		if (err) {
			errno = err;
			return fail("connect");
		}
	}
	size_t off = 0;
	while (off < len) {
		ssize_t w = send(fd, req + off, len - off, 0);
		if (w < 0) {
			if (errno != EAGAIN || wait_for(fd, POLLOUT, ms) < 0)
				return fail("send");
			continue;
		}
		off += (size_t)w;
	}
	if (wait_for(fd, POLLIN, ms) < 0) {
		errno = ETIMEDOUT;
		return fail("recv");
	}
	ssize_t r = recv(fd, buf, sizeof(buf) - 1, 0);
	if (r <= 0)
		return fail("recv");
	printf("ok\n");
	close(fd);
	return 0;
}
