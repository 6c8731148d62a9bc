/*
 * Runs chat scripts through lib3g_chat_file while a PtyPeer plays the modem, then checks the
 * result, the bytes the modem got and the log. A script file and a link to the pty are put in a
 * Sandbox, and the library is given the paths as they look inside it. Where a test needs answers,
 * the peer is started before the call, because the call blocks in the test's own process. The stop
 * test and the abort list are also checked directly on plain strings, with no modem.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/chat.h"
#include "support/pty_peer.h"
#include "support/sandbox.h"

namespace {

// The uneven blanks, tabs and quotes belong to the test: the modem must still receive just AT and
// ATDT*99#, each ended by CR LF. The CONNECT line has no send word, so it only waits.
const char GENERATED[] = "ABORT 'NO CARRIER'\nABORT 'ERROR'\nABORT 'NO DIALTONE'\nABORT 'BUSY'\n"
                         "ABORT 'NO ANSWER'\nTIMEOUT 15\n ''  AT\n'OK'\t\tATDT*99#\nCONNECT\n";

// In want, a positive number is the rate after CONNECT (7200K counts as 7200000), 0 is success
// without a rate, and -1 is an abort or a time-out.
struct ChatCase {
    const char *name;
    std::string script;
    std::vector<PeerStep> modem;
    int want;           // result of lib3g_chat_file
    const char *sent;   // what the modem must have received (nullptr: not checked)
};

// Each step: the modem waits for a command, then answers.
std::vector<PeerStep> answers(std::initializer_list<const char *> a)
{
    std::vector<PeerStep> v;
    for (const char *s : a) {
        v.push_back(wait_input());
        // An empty answer adds only the wait, so the modem reads the command and stays silent, as
        // the time-out case needs.
        if (*s)
            v.push_back(send(s));
    }
    return v;
}

}  // namespace

TEST(Chat, ScriptsAgainstAScriptedModem)
{
    // An end marker such as NO CARRIER ends the wait even when the expect word is OK, and the
    // script goes on unless an ABORT line names it. In the quoting case a doubled backslash is
    // sent as one and a single one is dropped.
    const ChatCase cases[] = {
        {"generated script", GENERATED, answers({"\r\nOK\r\n", "\r\nCONNECT 7200000\r\n"}), 7200000,
         "AT\r\nATDT*99#\r\n"},
        {"rate with unit", GENERATED, answers({"\r\nOK\r\n", "\r\nCONNECT 7200K\r\n"}), 7200000, nullptr},
        {"rate without line ends", GENERATED, answers({"\r\nOK\r\n", "CONNECT 3600000"}), 3600000, nullptr},
        {"CONNECT without number", "'' AT\nCONNECT ''\n", answers({"\r\nCONNECT\r\nOK\r\n"}), 0, nullptr},
        {"abort string", GENERATED, answers({"\r\nERROR\r\n"}), -1, "AT\r\n"},
        {"end marker that is not an abort string", "ABORT BUSY\n'' AT\nOK ATH\nOK ''\n",
         answers({"\r\nNO CARRIER\r\n", "\r\nOK\r\n"}), 0, "AT\r\nATH\r\n"},
        {"no ABORT lines: never aborts", "'' AT\nOK ''\n", answers({"\r\nERROR\r\n"}), 0, nullptr},
        {"expect word is a regular expression", "'' ATD\nC.NNECT ''\n",
         answers({"\r\nCONNECT 115200\r\n"}), 115200, nullptr},
        {"quoting, keywords and extra words", "ECHO ON\nSAY 'hello there'\nABORTED x\n"
                                              "'' 'AT+CGDCONT=1,\"IP\",\"cmnet\"' ignored\n"
                                              "OK a\\\\b\\c\n\n   \t\n",
         answers({"\r\nOK\r\n"}), 0, "AT+CGDCONT=1,\"IP\",\"cmnet\"\r\na\\bc\r\n"},
        {"time-out fails", "TIMEOUT 1\n'' AT\nOK ''\n", answers({""}), -1, nullptr},
    };
    for (const ChatCase &c : cases) {
        Sandbox sb;
        sb.write("/var/3gppp/chat.script", c.script);
        PtyPeer m;
        ASSERT_TRUE(m.ok());
        m.start(c.modem);
        sb.tty_node("/var/dev/ttyUSB0", m.slave());
        int r = lib3g_chat_file("/var/3gppp/chat.script", "/var/dev/ttyUSB0", "/var/3gppp/chat_log");
        EXPECT_EQ(r, c.want) << c.name;
        std::string log = sb.read("/var/3gppp/chat_log");
        EXPECT_NE(log.find(c.want >= 0 ? "Chat Success!\n" : "Failed\n"), std::string::npos)
            << c.name << ": " << log;
        // received() kills the peer before it reads the recorded bytes, so it has to come after
        // the exchange.
        if (c.sent) {
            EXPECT_EQ(m.received(), c.sent) << c.name;
        }
    }
}

TEST(Chat, WhatIsSentAndLogged)
{
    Sandbox sb;
    sb.write("/s", "'' AT\n'' 'ATZ'\n");
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    sb.link("/tty", m.slave());
    EXPECT_EQ(lib3g_chat_file("/s", "/tty", "/log"), 0);
    // No peer process was started here, so the test reads the master side itself. The empty expect
    // words let the script finish without an answer.
    EXPECT_EQ(m.drain(), "AT\r\nATZ\r\n");
    std::string log = sb.read("/log");
    EXPECT_NE(log.find("==>S : AT "), std::string::npos) << log;
    EXPECT_NE(log.find("==>S : ATZ"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 14), "Chat Success!\n");
}

TEST(Chat, ReceivedLineIsLogged)
{
    Sandbox sb;
    sb.write("/s", "'' AT\nOK ''\n");
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    // The answer starts with the modem's echo of AT; the log must still hold the +CSQ line without
    // its line ends.
    m.start(answers({"AT\r\r\n+CSQ: 1,2\r\n\r\nOK\r\n"}));
    sb.link("/tty", m.slave());
    EXPECT_EQ(lib3g_chat_file("/s", "/tty", "/log"), 0);
    EXPECT_NE(sb.read("/log").find("==>R : +CSQ: 1,2"), std::string::npos) << sb.read("/log");
}

TEST(Chat, MissingFiles)
{
    Sandbox sb;
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    sb.link("/tty", m.slave());
    sb.write("/s", "'' AT\n");
    // The log files show the order of opening: without a tty no log is created, while a missing
    // script leaves an empty one.
    EXPECT_EQ(lib3g_chat_file("/s", "/no-tty", "/log1"), -1);
    EXPECT_EQ(sb.read("/log1"), "<missing>");
    EXPECT_EQ(lib3g_chat_file("/no-script", "/tty", "/log2"), -1);
    EXPECT_EQ(sb.read("/log2"), "");  // opened, nothing written
    EXPECT_EQ(lib3g_chat_file("/s", "/tty", "/no-dir/log"), -1);
    EXPECT_EQ(lib3g_chat_file("/s", "/tty", nullptr), 0);
}

TEST(Chat, StopTestAndAbortList)
{
    EXPECT_EQ(lib3g_chat_exit_condition("\r\nCONNECT 7200000", 17, nullptr), 1);
    EXPECT_EQ(lib3g_chat_exit_condition("\r\nconnect 9600", 14, nullptr), 1);
    EXPECT_EQ(lib3g_chat_exit_condition("\r\nCONNECT\r\n", 11, nullptr), 0);
    EXPECT_EQ(lib3g_chat_exit_condition("\r\nOK\r\n", 6, "OK"), 1);
    EXPECT_EQ(lib3g_chat_exit_condition("\r\nOK\r\n", 6, "READY"), 0);
    std::string longword(70, 'x');  // does not fit: malformed, any answer stops
    EXPECT_EQ(lib3g_chat_exit_condition("\r\nOK\r\n", 6, longword.c_str()), 1);

    EXPECT_EQ(lib3g_chat_check_rcvd("\r\nNO CARRIER\r\n", "BUSY,NO CARRIER"), -1);
    EXPECT_EQ(lib3g_chat_check_rcvd("\r\nno carrier\r\n", "BUSY,NO CARRIER"), 0);
    EXPECT_EQ(lib3g_chat_check_rcvd("anything", ""), 0);
}
