// The ICMP connection check's public face: what other folders may call of
// conncheck/.
//
// conn_mngr_t (the link-check task and its settings) is defined in
// conncheck/; the task probes with `ping` and reports "ipconect -1" (the
// address answered) or "ipconect -0" to the daemon.
#pragma once

struct mngr_t;
struct conn_mngr_t;

// (Re)starts the check task when the check is enabled and the modem is ready
// (a running task is ended first). Nothing otherwise.
void conn_mngr_set(conn_mngr_t *cnn);
// Ends a running check task (SIGTERM) and marks it cancelled.
void conn_mngr_cancel(conn_mngr_t *cnn);

// The connection check's part of the modem summary.
int conn_mngr_is_start(conn_mngr_t *cnn);
int conn_mngr_is_enable(conn_mngr_t *cnn);
int conn_mngr_report_type(conn_mngr_t *cnn);  // 0 both, 1 success only, 2 failure only
