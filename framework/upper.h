// Sending to the upper module, the router's WAN/configuration process.
//
// The upper module binds the notify socket and receives short event texts
// ("ready", "hotunplug", "linkup dnsserver=%s,%s", ...), one per datagram.
// Paths given here are the program's absolute paths; they are taken under
// CELLD_ROOT.
#pragma once

#include "framework/cdmg.h"

#define LIB3G_NOTIFY_PATH "/var/3gppp/unix_socket_3g_msg_notify"

// One datagram with text (without its NUL) to the socket at path. Also used
// for texts to the daemon socket. Bytes sent or -1.
int lib3g_send_mobile_msg(const char *path, const char *text);
// lib3g_send_mobile_msg to the notify socket; a failure is only logged.
void lib3g_send_mobile_chage_msg(const char *text);
// The message loop on any path: one call of func per datagram.
void lib3g_msg_process_loop(const char *path, int pause_us, const char *name, cdmg_msg_func_t func,
                            cdmg_timer_run_t run);
