// The AT engine: named AT commands per device and network type, and their
// execution on the modem's control tty.
//
// Every modem operation is named by a key (AT_INIT ... AT_GET_IMSI_PATTN).
// The text of a key comes from the first of three command sets that has it:
//   1. the device set, read from the AT sections of the device reference
//      files for the plugged dongle's USB ids;
//   2. the network-type set (built in, CDMA2000 and EVDO), filled before a dial;
//   3. the built-in general set.
// Texts may hold several commands separated by ";", dial-parameter
// placeholders (@apn@, @number@, ...) and a wait suffix "<N>", "<Nm>", "<Nu>".
#pragma once

#include <ctime>

struct mngr_t;

// AT keys: the index into at_func_map.
enum at_key_t {
    AT_INIT = 0,
    AT_CONFIG,
    AT_DIAL,
    AT_HANGUP,
    AT_END,
    AT_IP_TTY,
    AT_CTL_TTY,
    AT_CMD_DELAY,
    AT_GET_PRVDR,
    AT_GET_PRVDR_PATTN,
    AT_SEARCH_INIT,
    AT_PHONE_INIT,
    AT_SET_NETWORK_MODE,
    AT_GET_REG,
    AT_GET_REG_PATTN,
    AT_GET_CSQ,
    AT_GET_CSQ_RSSI_PATTN,
    AT_GET_CSQ_BER_PATTN,
    AT_GET_ID,
    AT_GET_ID_PATTN,
    AT_GET_IMEI,
    AT_GET_IMEI_PATTN,
    AT_GET_CHARGE,
    AT_GET_CHARGE_PATTN,
    AT_GET_PIN,
    AT_GET_PIN_PATTN,
    AT_SET_PIN,
    AT_SET_PIN_RETRY_T,
    AT_SET_PIN_RETRY_T_PATTN,
    AT_SET_CMEE_TO_NUM_MODE,
    AT_CHG_PIN,
    AT_CHG_RETRY_T,
    AT_CHG_RETRY_T_PATTN,
    AT_SET_PUK,
    AT_SET_PUK_RETRY_T,
    AT_SET_PUK_RETRY_T_PATTN,
    AT_SET_LOCK,
    AT_SET_LOCK_RETRY_T,
    AT_SET_LOCK_RETRY_T_PATTN,
    AT_GET_LOCK,
    AT_GET_LOCK_PATTN,
    AT_GET_IMSI,
    AT_GET_IMSI_PATTN,
    AT_CMD_END, // marks the end; never holds a text
};

constexpr int AT_KEY_COUNT = AT_CMD_END + 1; // 44 names
constexpr int AT_TEXT_COUNT = AT_CMD_END;    // 43 keys that hold texts

// Key names, also the keys of the AT configuration files.
inline constexpr const char *at_func_map[AT_KEY_COUNT] = {
    "AT_INIT", "AT_CONFIG", "AT_DIAL", "AT_HANGUP", "AT_END", "AT_IP_TTY", "AT_CTL_TTY",
    "AT_CMD_DELAY", "AT_GET_PRVDR", "AT_GET_PRVDR_PATTN", "AT_SEARCH_INIT", "AT_PHONE_INIT",
    "AT_SET_NETWORK_MODE", "AT_GET_REG", "AT_GET_REG_PATTN", "AT_GET_CSQ",
    "AT_GET_CSQ_RSSI_PATTN", "AT_GET_CSQ_BER_PATTN", "AT_GET_ID", "AT_GET_ID_PATTN",
    "AT_GET_IMEI", "AT_GET_IMEI_PATTN", "AT_GET_CHARGE", "AT_GET_CHARGE_PATTN", "AT_GET_PIN",
    "AT_GET_PIN_PATTN", "AT_SET_PIN", "AT_SET_PIN_RETRY_T", "AT_SET_PIN_RETRY_T_PATTN",
    "AT_SET_CMEE_TO_NUM_MODE", "AT_CHG_PIN", "AT_CHG_RETRY_T", "AT_CHG_RETRY_T_PATTN",
    "AT_SET_PUK", "AT_SET_PUK_RETRY_T", "AT_SET_PUK_RETRY_T_PATTN", "AT_SET_LOCK",
    "AT_SET_LOCK_RETRY_T", "AT_SET_LOCK_RETRY_T_PATTN", "AT_GET_LOCK", "AT_GET_LOCK_PATTN",
    "AT_GET_IMSI", "AT_GET_IMSI_PATTN", "AT_CMD_END",
};

// Length of a command text held in an engine slot (127 characters + NUL).
constexpr int AT_CMD_LEN = 128;
// An answer is read whole up to this many bytes (with its NUL): five lines of
// ATI, or an answer with the reports a modem mixed in, fit.
constexpr int AT_ANSWER_LEN = 1024;

// A command set: the built-in sets copied into a slot, or a set read from a
// configuration file. Texts and ids are owned (malloc'ed) or null (absent).
struct at_func_t {
    char name[80];
    char *ids; // "(12d1,1001),(12d1,1003)" or null
    char nt[32];
    char *cmd[AT_TEXT_COUNT];
};

// One set read from a configuration file, in file order.
struct at_cfg_set_t {
    at_func_t set;
    at_cfg_set_t *next;
};

struct at_priv_t {
    int fd;                  // control tty descriptor, <= 0: none
    char tty[32];            // control tty path
    at_func_t dev;           // device set slot
    at_func_t nt;            // network-type set slot
    at_func_t general;       // general set slot
    at_cfg_set_t *cfg;       // sets read from the configuration files
    int cmd_loaded;          // commands-loaded flag
    int cfg_loaded;          // configuration-loaded flag
    int delay;               // AT command delay, seconds (0: none)
    time_t last;             // time of the last AT command (0: none yet)
    int no_answer;           // consecutive queries without any answer
    char answer[AT_ANSWER_LEN];  // whole last answer of at_do_cmd ("" when none),
                                 // its unsolicited reports set apart
};

struct at_t {
    mngr_t *mngr; // back pointer to the root (first field)
    at_priv_t priv;
};

// Lifecycle (sub-object convention of the root).
at_t *at_new(mngr_t *mngr);
void at_init(at_t *at);
void at_free(at_t *at);

// Command sets (at_set.cpp).
// Text of a key from the device, network-type or general slot, in that
// order; clears 128 bytes of buf (callers pass at least 128). Always 0.
int at_get_item(at_t *at, int key, char *buf, int size);
// 1 when the key's text has characters other than blanks; copies a
// non-empty text into buf when one is given.
int at_item_get_and_check_exist(at_t *at, int key, char *buf, int size);
// 1 when the key's text comes from the device set (the AT sections of the
// device reference files), not from a built-in set.
int at_item_is_device(at_t *at, int key);
void at_set_delay(at_t *at);
void at_init_nt(at_t *at);
void at_cmd_free(at_t *at);
int at_cmd_load(at_t *at);
int at_replace_var(at_t *at, char *cmd, int size);
void at_func_mv(at_func_t *dst, const at_func_t *src);
void at_func_free(at_func_t *set);

// Configuration files (at_cfg.cpp).
int at_config_load(at_t *at);
int at_config_free(at_t *at);
int __at_cfg_file_read(at_t *at, const char *path);
int at_cfg_file_ids_is_exist(at_t *at, const char *ids);

// Execution (at_cmd.cpp).
// Opens the control tty (O_RDWR|O_NONBLOCK|O_NOCTTY); 0 or -1.
int at_set_tty(at_t *at, const char *tty);
// Sends a ";"-separated command string; the answer of the last command counts.
// Each command waits for its final result up to its own time-out
// (at_cmd_timeout_ms); the reports the modem sends on its own are set apart
// from the answer (lib3g_at_set_apart). 0 when the last command got its
// final result. fd <= 0: the engine's descriptor. answer_size 0: copy the
// whole answer.
int __at_cmd(at_t *at, int fd, const char *cmds, char *answer, int answer_size);
// How long the modem is given to answer cmd with its final result, in
// milliseconds: a code handed to the SIM (AT+CPIN=, AT+CPWD=, AT+CLCK=) or a
// network selection (AT+COPS=) takes seconds on many SIMs and networks.
int at_cmd_timeout_ms(const char *cmd);
// One attempt of a key: -1, 0, or 1 (unsupported-operation error).
int __call_at(at_t *at, int key, char *answer, int answer_size);
// The entry point of every modem query: 0 or -1. pattn: a pattern key or -1.
int at_do_cmd(at_t *at, int key, int extra_tries, int pattn, char *out, int out_size);
// The whole answer the last at_do_cmd received, whatever its result ("" when
// it sent nothing).
const char *at_last_answer(const at_t *at);
// Applies the pattern of key pattn to text.
int at_parse(at_t *at, int pattn, const char *text, char *out, int out_size);
// Writes /var/3gppp/chat.script for the next dial from the dial options.
int at_product_chat_script(at_t *at, int argc, char **argv);
