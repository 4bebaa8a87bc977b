// syslog_listener: a stand-in system log for tests, a Unix datagram socket bound at /dev/log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Binds /dev/log (mode 0666, so processes of any account can send) and starts collecting
// datagrams in the background. Test programs take turns: one that finds the listener of
// another program running waits for it. Returns "" on success, or the reason it cannot
// listen (a /dev/log of the machine's own system log, no right to create it), which the
// caller reports with GTEST_SKIP.
std::string syslog_listener_start();

// Returns, and forgets, the datagrams received so far, waiting up to wait_ms for more;
// with count > 0 it returns as soon as that many have been received.
std::vector<std::string> syslog_listener_take(int wait_ms, size_t count = 0);

// Stops collecting, closes the socket and removes /dev/log.
void syslog_listener_stop();
