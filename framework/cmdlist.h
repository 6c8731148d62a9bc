// The registry of every command, in registry order (the order of `help` and
// of every scan of the registry).
//
// X(name, run_at_daemon, inner, un_show, is_get, is_asynch, timeout, home, help)
//   home: the folder whose code defines the handler __cdmg_cmd_<name>.
//   help: the help text printed by `help` and `<cmd> --help`.
#pragma once

// Each X(...) row becomes one piece of whatever macro is passed in, so a single list yields both
// the CDMG_IDX_ constants and the descriptor references in cdmg.h. A row's position is its index:
// switch_end is 0, usbswitch is 1, and CDMG_NCMD after the last row is the count that sizes
// g_cdmg_desc, so inserting or moving a row renumbers those behind it. A name must be unique and
// fit for token pasting; default and the home word switch are C++ keywords, so expansions can
// paste or stringize them but not use them bare. A timeout of 0 means CDMG_GET_TIMEOUT_DEFAULT, 5
// seconds.
#define CDMG_COMMANDS(X) \
    X(switch_end, 1, 1, 1, 0, 0, 0, core, "") \
    X(usbswitch, 0, 0, 0, 0, 0, 0, core, "try to switch the usb from storsge to modem\nargs: --devpath=xxxxx") \
    X(hotplug_search_nt_start, 1, 1, 1, 0, 0, 0, core, "") \
    X(hotplug, 1, 0, 0, 0, 0, 0, core, "hotplug proccess.\nwhen usb is ensert, send a msg:'ready' to ssk") \
    X(hotplugend, 1, 1, 1, 0, 0, 0, core, "") \
    X(hotunplug, 1, 0, 0, 0, 0, 0, core, "hotplug proccess.\nwhen usb is unplug, undial the modem") \
    X(pinready, 1, 0, 1, 0, 0, 0, core, "") \
    X(pukready, 1, 0, 1, 0, 0, 0, core, "") \
    X(upload, 1, 0, 0, 0, 0, 0, core, "after upload the driver, need to do something\n") \
    X(ipconect, 1, 0, 1, 0, 0, 0, core, "") \
    X(getmodeminfo, 0, 0, 1, 1, 0, 0, core, "") \
    X(diald, 0, 0, 0, 0, 0, 0, core, "recever the dial and undial msg, then to do corresponding action\n") \
    X(getinfo, 0, 0, 0, 0, 0, 0, core, "test the get modem info function.\nFor testing the function lib3g_get_modem_info()\n") \
    X(msg_get_setdelay, 0, 0, 1, 1, 0, 0, core, "") \
    X(setdelay, 1, 0, 0, 0, 0, 0, core, "set hotplug delay time and switch delay time\n\texam: celld setdelay --show --hotplug=xx --switch=xx\n") \
    X(chat, 0, 0, 0, 0, 0, 0, at, "send  msg to modem and print the rcvd\n\texamp1: celld chat [--tty=/dev/ttyUSB0] msg\n\texamp2: celld chat [--tty=/dev/ttyUSB0] --file=xx [--log=xxx]\n") \
    X(wanlinkinfo, 1, 0, 0, 0, 0, 0, wan, "set all the wan connection link status. if set update option,\nmeans only update the wan info, can not do any action.\nexam: celld wanlinkinfo --act=set|del|add  \n\t\t--wanname=xxx --wanalias=xxx --ifname=xxx --link=xxx --linkv6=xxx, --demand=x\n\t\t\t --notadd=1 --dns=x.x.x.x,y.y.y.y --update=x --gateway=x --nexthop=x.x.x.x\n") \
    X(wancfginfo, 1, 0, 0, 0, 0, 0, wan, "set/get all the 3g wan configure info.\nexam: celld wancfginfo  --autodial=x --manualdial=0|1 --enable=x \n\t\t\t --apn=xx --dialnumber=xxx --username=xxx --passwd=xxx\n\t\t\t --idletime=xxx --dialdelay=xxx --demand=x --defaultwan=xx \n\t\t\t --nettype=xx --pingenble=x --pingintf=xxx \n\t\t\t --pingaddr=xxx --pingperiod=x --pingtimeout=xx --pingtolerance=x  \n\t\t\t --lanip=x.x.x.x --lanmask=y.y.y.y") \
    X(getwanntwk, 0, 0, 0, 1, 0, 0, wan, "get dns default wayway info.\n exam: celld getwanntwk --act=dns|gateway\n") \
    X(wandial, 1, 0, 0, 0, 0, 0, wan, "dial using the wan configure infomation.\n exam: celld wandial --act=dial|undial --manual=1|0\n") \
    X(wandump, 0, 0, 0, 1, 0, 0, wan, "display some  wan info\n") \
    X(asyn_modem_hangup_end, 1, 1, 1, 0, 0, 0, modem, "The last part of modem_show_status()") \
    X(tty_chat_result, 1, 0, 1, 0, 0, 0, modem, "save the result of a tty chat trial\n\targs: --result=xx\n") \
    X(connect_ext_chat, 0, 0, 1, 1, 1, 60, modem, "exmapl: connect_ext_chat  --tty=xxx") \
    X(modem_search_nt_change, 1, 1, 1, 0, 0, 0, modem, "The last part of modem_wait_search_nt()") \
    X(getstatusend, 1, 1, 1, 0, 0, 0, modem, "The last part of modem_show_status()") \
    X(getmodemstructend, 1, 1, 1, 0, 0, 0, modem, "the last part of modem_show()") \
    X(dongle_filter, 1, 0, 0, 0, 0, 0, modem, "Support some dongle or some network by\ngiven policy\n\texam:celld dongle_filter --show\n\texam:celld dongle_filter --action=allow|prohibit --ids=\"(0xaaa,0xbbbb)\"\n\t\t--nettype=WCDMA|EVDO|TDCDMA|GPRS --provider=46001\n") \
    X(modem_dongle_filter_info, 0, 0, 1, 1, 0, 0, modem, "") \
    X(lock, 0, 0, 0, 0, 0, 0, modem, "enable or disable the pin code\nexample1: lock\nexample2: lock --time  --type=pin[|cpin|lock|puk]\nexample3: lock --enable=0/1 --pin=xxx\n") \
    X(pin, 0, 0, 0, 0, 0, 0, modem, "enter the pin  code\nexample: celld pin --code=xxx") \
    X(puk, 0, 0, 0, 0, 0, 0, modem, "enter the puk  code\nexample: celld puk --pin=1234 --puk=12345678") \
    X(cpin, 0, 0, 0, 0, 0, 0, modem, "change the pin code\nexample: celld cpin --pin=1234 --newpin=4321") \
    X(setids, 0, 0, 0, 0, 0, 0, switch, "gather tty ids from configure file and set to the 3g_usb_switch module\n") \
    X(__usbswitch, 0, 0, 0, 0, 0, 0, switch, "try to switch the usb from storsge to modem\nexam: celld __usbswitch --vid=xxx --pid=xxx\n") \
    X(switchcheck, 0, 0, 0, 0, 0, 0, switch, "check the un support usb to product the valid configure\n") \
    X(switch_by_sg, 0, 0, 1, 0, 0, 0, switch, "Do the switch by the sg config\n\t examp: --file=xxx --dev=xxx\n") \
    X(dial_mngr_dial_chat_end, 1, 0, 1, 0, 0, 0, dial, "") \
    X(dial, 0, 0, 0, 0, 0, 0, dial, "dial to the internet\n args: -m --demand=1 --delay=0 --idle=0 --apn=Unicom --number=*99# --nettype=xx --user=xx --password=xx\n\t-m: do chat at pppd\n") \
    X(wait, 0, 0, 0, 0, 0, 0, dial, "wait the dial or undial finished\nargs: --action=dial/undial --time=xx(unit:s)") \
    X(undial, 0, 0, 0, 0, 0, 0, dial, "dis_connect to the inetnet\n\targs: -s --force  let daemon to force undial") \
    X(hungup, 0, 0, 0, 0, 0, 0, dial, "hugup the modem\n") \
    X(demandok, 1, 0, 1, 0, 0, 0, dial, "pppd callback: the demand link is ready\n") \
    X(connect_start, 0, 0, 1, 1, 0, 0, dial, "the first step of the connect script\n") \
    X(connect_chat, 0, 0, 1, 1, 1, 10, dial, "the chat step of the connect script\n") \
    X(connect_end, 0, 0, 1, 1, 0, 0, dial, "the last step of the connect script\n") \
    X(connect, 0, 0, 1, 0, 0, 0, dial, "connect to network by at cmd to get the data tty name.\ncall by pppd before connectting\n") \
    X(linkup, 1, 1, 1, 0, 0, 0, dial, "Do the remaind things of the cmd 'ipup'\n") \
    X(linkdown, 1, 1, 1, 0, 0, 0, dial, "process the cmd 'ipdown' send by pppd\n") \
    X(demandfail, 1, 1, 1, 0, 0, 0, dial, "pppd callback: the demand dial failed\n") \
    X(dialfail, 1, 0, 1, 0, 0, 0, dial, "pppd callback: the dial failed\n") \
    X(undialok, 1, 0, 1, 0, 0, 0, dial, "pppd callback: the undial is finished\n") \
    X(reg, 0, 0, 0, 0, 0, 0, core, "test the rematch pattner\nargs: celld reg test_string pattner_sting") \
    X(receve, 0, 0, 0, 0, 0, 0, core, "for debug. create a unix socket to receve the link notify msg\nthe ssk can use 'init_mobile_msg_recever_socket()' to init a socket\nthen use 'receve_mobile_chage_msg(int sock, char *msg)' to recever link up msg") \
    X(ipup, 0, 0, 0, 0, 0, 0, core, "this function will be called at by pppd when linkup.\nthe call path: 'pppd-->/etc/ppp/ip-up-->celld ipup' \nit set the dns, default route and send a unix socket msg:'linkup' to the\nup management such as ssk\nexam: celld ipup --dns1=xxx --dns2=yyy") \
    X(ipdown, 0, 0, 0, 0, 0, 0, core, "this function will be called at by pppd when linkup.\nthe call path: 'pppd-->/etc/ppp/ip-down-->celld ipdown' \nit only set the dns to 0.not need to send msg to ssk\n") \
    X(localip, 0, 0, 0, 0, 0, 0, core, "") \
    X(remoteip, 0, 0, 0, 0, 0, 0, core, "") \
    X(status, 0, 0, 0, 1, 0, 0, core, "show the modem status\n") \
    X(info, 0, 0, 0, 0, 0, 0, core, "show the informations about the modem.\nWhen call this cmd, the modem is dialing, some info cannot be got!") \
    X(show, 0, 0, 0, 1, 0, 0, core, "show the infomation to user.\n") \
    X(default, 0, 0, 0, 1, 1, 5, core, "product the default setting values for user.\n") \
    X(eject, 0, 0, 0, 0, 0, 0, core, "eject the cdrom\nexam:celld eject --dev=xx --action=0|[1,2,3]\n0--eject scsi, 1--smart cdrom,2--close cdrom") \
    X(ifname, 0, 0, 0, 0, 0, 0, core, "get the interface name of the 3g modem.\n") \
    X(wanup, 0, 0, 1, 0, 0, 0, core, "This cmd is used for compatibility\n") \
    X(ipconn, 0, 0, 0, 0, 0, 0, conncheck, "start or stop the connection check\nexam1: celld ipconn -s --action=start --addr=x.x.x.x --intf=xxx --nexthop=x.x.x.x\n\t\t--period=x --timeout=x --Tolerance=x --chtype=success|fail\nexam2: celld ipconn -s --action=stop\n") \
    X(ping, 0, 0, 0, 0, 0, 0, conncheck, "Ping tools for checking nenection is OK or not.\n\temax: celld ping --addr=xx [--timeout=x --times=x --period=x --intf=xx --nexthop=x  -v]\n") \
    X(sg_set, 0, 0, 0, 0, 0, 0, core, "send cmd to sg\n\t exap: --dev=xxx --cmd=0xab,0xcd,0xef,... [--update_partion]\n") \
    X(cdmg_get_is_end, 1, 0, 1, 0, 0, 0, framework, "") \
    X(__cdmg_get_daemon_info, 1, 0, 1, 0, 0, 0, framework, "") \
    X(help, 0, 0, 0, 0, 0, 0, framework, "args: --all  show all the handler\n") \
    X(daemon_is_stop, 0, 0, 1, 1, 0, 1, framework, "Check the daemon is stop or not\n") \
    X(daemon_is_start, 0, 0, 1, 1, 0, 1, framework, "Check the daemon is start or not\n") \
    X(daemon, 0, 0, 0, 0, 0, 0, framework, "start the daemon\n\targs: --token=xx\n") \
    X(start, 1, 0, 0, 0, 0, 0, framework, "start the deamon's message process!\n") \
    X(stop, 1, 0, 0, 0, 0, 0, framework, "start the deamon's message process!\n args: --asynch   only stop the asynch action\n") \
    X(testget, 0, 0, 1, 1, 1, 5, framework, "Test the get function for asynch mode\n\targs:--sleep=x") \
    X(testget1, 0, 0, 1, 1, 0, 0, framework, "Test the get function for none asynch mode\n\targs:--sleep=x") \
    X(timerdump, 0, 0, 0, 1, 0, 0, framework, "display the current timer\n") \
    X(timer, 1, 0, 0, 0, 0, 0, framework, "wait some time, then send a string to external software\nexam1:celld timer --token=xxx --time=xx\n")
