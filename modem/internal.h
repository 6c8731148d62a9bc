// Helpers shared by the files of the modem folder only.
#pragma once

// The daemon-only command shape: from the command line the command is
// forwarded to the daemon. 1 when this process is the daemon and the
// handler must do the work, 0 otherwise.
int modem_cmd_on_daemon(int argc, char **argv, char *reply, int rsize, int is_get);

// 1 when `ifconfig <ifname>` lists the UP flag.
int modem_interface_is_up(const char *ifname);
