// tcp_proxy: a loopback TCP proxy for tests that can fall silent, speak again and cut its connections.
#pragma once

#include <memory>
#include <string>

// Listens on a free 127.0.0.1 port and forwards every connection made to it to
// target_host:target_port, on a thread of its own, until it is destroyed.
//
// hold() makes it a server that says nothing: from its return on no byte passes
// in either direction, connections stay open, and new connections complete their
// handshake but get no answer (what the peers send waits in the proxy).
// resume() forwards again, what waited included. cut() closes every connection,
// those that wait included; later connections are forwarded (or held) as usual.
//
// after_login() acts on each later PostgreSQL session on its own, right after its
// login: once the server's first ReadyForQuery has passed to the peer, the session
// passes nothing more (silent) or is closed (silent false). Other sessions and
// the proxy's hold and cut are untouched; after_login_off() ends it for new ones.
class tcp_proxy {
public:
  tcp_proxy(const std::string &target_host, int target_port);
  ~tcp_proxy();
  tcp_proxy(const tcp_proxy &) = delete;
  tcp_proxy &operator=(const tcp_proxy &) = delete;

  // The loopback port to connect to.
  int port() const;
  void hold();
  void resume();
  void cut();
  void after_login(bool silent);
  void after_login_off();
  // Connections open at the moment (forwarded or held), for a test that waits for a peer.
  int connections() const;

  struct state;

private:
  std::unique_ptr<state> s_;
};
