// Helpers shared by the files of the modem folder only.
#pragma once

struct at_t;
struct modem_t;

// The AT engine of the modem's root; none without one.
at_t *mdm_at(modem_t *mdm);

#include <cstddef>

// The daemon-only command shape: from the command line the command is
// forwarded to the daemon. 1 when this process is the daemon and the
// handler must do the work, 0 otherwise.
int modem_cmd_on_daemon(int argc, char **argv, char *reply, int rsize, int is_get);

// 1 when the USB interface behind the tty (a path such as /var/dev/ttyUSB0)
// has an interrupt endpoint. When the endpoint directory is gone the dongle
// has left: the daemon is told "hotunplug" and 0 returned.
int lib3g_have_int_ep(const char *tty_path);

// 1 when the interface exists and its UP flag (as `ifconfig <ifname>` shows it) is set.
int modem_interface_is_up(const char *ifname);

// Values read from a modem answer to the command string cmds (the last
// ";"-separated command counts): from the command's own answer line
// ("+CREG: ..." for "AT+CREG?") or its first plain information line, past the
// echo, vendor and unsolicited status lines; only complete lines count, with
// or without a final result. 0 with the value, -1 when the answer has none.
// Registration state <stat> of "+CREG: <n>,<stat>...", read as a number; -1.
int modem_answer_reg(const char *answer, const char *cmds);
// The first information line, trimmed, without surrounding quotes.
int modem_answer_text(const char *answer, const char *cmds, char *out, size_t size);
// The identifier of the first information line: without a label ("IMEI:"),
// cut at the first separator ("357516032005989,TR19A8P11R", "<meid>:<esn>").
int modem_answer_ident(const char *answer, const char *cmds, char *out, size_t size);
// The state of the command's own answer line ("READY", "SIM PIN", "PH-NET PIN").
int modem_answer_pin(const char *answer, const char *cmds, char *out, size_t size);
// The operator code of "+COPS: <mode>,<format>,"<oper>"": 5 or 6 digits; or
// the first 5 digits of an IMSI line.
int modem_answer_operator(const char *answer, const char *cmds, char *out, size_t size);
// The two fields of "+CSQ: <rssi>,<ber>".
int modem_answer_csq(const char *answer, const char *cmds, char *rssi, size_t rssi_size, char *ber,
                     size_t ber_size);
