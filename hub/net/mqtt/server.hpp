// The hub's local MQTT broker: clients on any listener, each held to the
// policy its authentication chose; messages routed by the policies' Receive
// rules (the broker keeps no subscriptions), QoS 1 copies stored per policy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "async/buffered_stream.hpp"
#include "async/queue.hpp"
#include "async/stream.hpp"
#include "async/task_group.hpp"
#include "encoding/config/duration.hpp"
#include "metric/metric.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"
#include "net/mqtt/outbox.hpp"
#include "net/mqtt/policy.hpp"
#include "net/mqtt/session.hpp"

namespace hya::mqtt {

inline const Error ErrClientId = Error::New("mqtt: client id is not accepted");
inline const Error ErrShutdown = Error::New("mqtt: server has shutdown");
inline const Error ErrTunnelNotFound = Error::New("mqtt: tunnel not found");
inline const Error ErrUnexpectedPacket = Error::New("mqtt: unexpected packet");
inline const Error ErrOffline = Error::New("mqtt: offline");

// A client's meters, one set per user name ("CON" before authentication).
struct meters {
  metric::Rate connected, ping, drop;
  metric::ByteRate encode, decode;
  metric::Value* publish;
  metric::Value* receive;
  metric::Rate errDeadLetter, errRejected, errDecode, errOverSized, errIdleTimeout, errPuback;
};
const meters& metersFor(const std::string& user);

struct svClient;

// The connected clients whose policies receive by the same filters: a routed
// message is matched against the filters once, and handed to every one of them.
struct receivers {
  std::vector<std::string> filters;
  std::vector<Rule> rules;
  std::map<std::string, std::shared_ptr<svClient>, std::less<>> clients;  // by client id
};

struct svClient {
  std::string ClientId;
  StreamPtr conn;
  std::shared_ptr<Policy> policy;
  // The policy's idle limit as it was when the client was admitted (the policy
  // record is shared, and changed under the server's lock only).
  Clock::duration idleTimeout{};
  const meters* stats = nullptr;
  std::shared_ptr<Session> session;
  // The session's messages stored when the client was admitted: the resend's.
  // Whatever is routed after that goes through sendCh only, so nothing is sent twice.
  std::vector<std::uint16_t> stored;
  std::shared_ptr<Queue<mqttio::Text>> sendCh;
  std::shared_ptr<Queue<std::uint16_t>> acksCh;
  // The server's entry of the clients that receive what this one does (while
  // it is in the client table).
  receivers* routes = nullptr;
  std::vector<Rule> publish;
  // Routes into sendCh and acksCh without waiting, and writes them to the
  // connection; its tasks (finishing writes, backlogs) end with the connection.
  std::shared_ptr<Outbox> out;
};

class Server {
 public:
  using PolicyHook = std::function<Result<std::shared_ptr<Policy>>(mqttio::Config& settings, Stream& conn)>;

  config::Duration ConnectTimeout;
  PolicyHook SetPolicy;
  LogFunc Log;

  static constexpr auto Fields() { return std::tuple{json::F("ConnectTimeout", &Server::ConnectTimeout).Default("1s").Min("0")}; }

  // The longest packet a connection may declare before its CONNECT is
  // accepted: a CONNECT whose client id, user name, password, will topic and
  // will message take 8 kB together, and some room. A longer one is refused as
  // over sized, before any more of it is read.
  static constexpr std::size_t kConnectLimit = 8 * 1024 + 512;

  // Serves one listener until it fails or is closed.
  Task<Error> Serve(ListenerPtr listener);
  // Closes the listeners and every client connection; harmless to repeat.
  Error Close();

  // Waits, at most bound, until no connection of the server is being served
  // (after Close, all of them end); true when none is left.
  Task<bool> Wait(Clock::duration bound);
  // What is still running, for a log line.
  std::string Running() const { return tasks_.Describe(); }

  void SetSession(const std::string& name, std::shared_ptr<Session> s);
  void SetSessionByPolicy(const std::string& name, const Policy& p);
  std::shared_ptr<Session> session(const std::string& name);

  // Routes one PUBLISH of client c; false when c's policy refuses the topic.
  bool publish(svClient& c, mqttio::Text m);

 private:
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... a) {
    if (Log) Log(fmt::format(f, std::forward<A>(a)...));
  }
  Error addListener(const ListenerPtr& l);
  // One connection, in one task: the handshake (serveClient), then its
  // client's packets until the connection ends, then the ending (ended).
  // Messages are routed and acknowledgements taken as they are read, and
  // answers queued to the client's outbox; nothing of that waits, except an
  // answer that finds the outbox's queue full. The packets of one read are
  // handled together, and what they route goes to each receiver in one write.
  // Between packets the connection waits with no frame but this one and the
  // stream's wait.
  Task<> serve(StreamPtr conn);
  // How a connection's handshake ended: its client, if one was admitted; the
  // error that ended it; and for a client that went online, the stream its
  // packets are read from next.
  struct handshake {
    std::shared_ptr<svClient> client;
    Error err;
    std::shared_ptr<BufferedReader> packets;
  };
  Task<handshake> serveClient(StreamPtr conn);
  // After the handshake and the reading: logs how the connection ended, closes
  // it and forgets its client; the client's tasks to wait for, if any.
  std::shared_ptr<TaskGroup> ended(Stream& conn, const handshake& h);
  // The CONNECT read from dec and its client admitted. A coroutine of its own:
  // what only the handshake needs is not kept for the connection's lifetime.
  struct admission {
    std::shared_ptr<svClient> client;
    bool clean = false;
    std::string willTopic, will;  // tunnels are asked for through the will
  };
  // writer is conn as the client's packets are written to it.
  Task<Result<admission>> admit(StreamPtr conn, StreamPtr writer, mqttio::Decoder& dec, const meters& con);
  Result<std::shared_ptr<svClient>> addClient(StreamPtr conn, StreamPtr writer, mqttio::Config& settings);
  void removeClient(const std::shared_ptr<svClient>& c);
  // c among the receivers of its policy's filters; and out of them (mu_ held exclusively).
  void addRoute(const std::shared_ptr<svClient>& c, const std::vector<std::string>& filters);
  void removeRoute(const std::shared_ptr<svClient>& c);

  // Where handling what was read stopped: read on; a packet that is not all
  // there is decoded as the rest comes; an answer waits for room; the end.
  struct handled {
    enum Next { kRead, kSplit, kAnswer, kEnd } next = kRead;
    Outbox::Answer answer{};  // of kAnswer
  };
  // Handles first (a packet decoded from the stream), then every whole packet
  // in the buffer; without first, fills the buffer with what the stream has
  // now. Never waits.
  handled handleBuffered(svClient& c, BufferedReader& packets, mqttio::ControlPacket* first);
  // Decodes the packet that the buffer holds only a part of, then handles it as above.
  Task<handled> readSplit(svClient& c, BufferedReader& packets);
  handled handlePacket(svClient& c, mqttio::ControlPacket& packet);
  // Counts and logs why reading c's packets ended.
  void readEnded(const svClient& c, const Error& e);

  // A pending tunnel: the creator waits for a connector's connection.
  struct tunnel {
    StreamPtr Creator;
    std::shared_ptr<Queue<StreamPtr>> Connector;
    Error Close();
  };
  Task<Error> createTunnel(StreamPtr conn, mqttio::Encoder& enc, std::string will);
  Task<Error> connectTunnel(StreamPtr conn, mqttio::Encoder& enc, std::string will);
  std::shared_ptr<Queue<StreamPtr>> newTunnel(StreamPtr creator, const std::string& token);
  Result<std::shared_ptr<tunnel>> getTunnel(const std::string& token);

  TaskGroup tasks_;  // one task per connection, each waiting for its client's tasks

  std::shared_mutex mu_;
  bool live_ = false, closed_ = false;
  std::set<ListenerPtr> listeners_;
  std::map<std::string, std::shared_ptr<svClient>, std::less<>> clients_;
  // The clients of clients_ by the filters they receive with; an entry that
  // loses its last client goes.
  std::map<std::vector<std::string>, receivers> routes_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<tunnel>, std::less<>> tunnels_;
  Context done_;  // ends when the server is closed
  CancelFunc closeDone_;
};

}  // namespace hya::mqtt
