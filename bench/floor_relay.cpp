// floor_relay SOCKET-PATH: the least an MQTT broker can do for the bench's scenarios, to
// measure what the kernel alone costs a broker per message on this machine. One thread,
// one epoll set, no policy, no log, no store: CONNECT, SUBSCRIBE, UNSUBSCRIBE and PINGREQ
// are answered at once (any login is taken), a PUBLISH is copied to every subscriber, and a
// QoS 1 PUBLISH is acknowledged to its publisher when every subscriber has acknowledged its
// copy, as the hub does (end to end). What one round of readiness events routes goes out in
// one write per connection at the end of the round. Ends on SIGINT or SIGTERM.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

struct Conn {
    int fd = -1;
    std::string in, out;
    std::size_t sent = 0;  // of out
    bool subscribed = false;
    int subQos = 0;
    bool queued = false;  // in the round's list of connections with output
    bool wantsOut = false;
};

// A QoS 1 message in flight: the publisher's connection and packet id, and the
// subscribers whose copies are unacknowledged.
struct Pending {
    Conn* publisher;
    uint16_t id;
    std::vector<Conn*> owing;
};

std::unordered_map<int, std::unique_ptr<Conn>> conns;
std::unordered_map<uint16_t, Pending> pending;
std::vector<Conn*> withOutput;
std::vector<std::unique_ptr<Conn>> closedThisRound;  // a closed connection's number may come back from accept
uint16_t lastId = 0;
int epfd = -1;

// The connection's output, listed to go out at the end of the round.
std::string& outbox(Conn& c) {
    if (!c.queued) {
        c.queued = true;
        withOutput.push_back(&c);
    }
    return c.out;
}

void queue(Conn& c, const char* data, size_t n) { outbox(c).append(data, n); }

void putLength(std::string& s, size_t n) {
    do {
        char b = char(n % 128);
        n /= 128;
        s.push_back(n ? char(b | 0x80) : b);
    } while (n);
}

void acknowledge(Conn& publisher, uint16_t id) {
    const char ack[] = {0x40, 2, char(id >> 8), char(id)};
    queue(publisher, ack, sizeof ack);
}

// A subscriber that goes owes nothing more: what waited only for it is acknowledged.
void close(Conn& c) {
    for (auto it = pending.begin(); it != pending.end();) {
        Pending& p = it->second;
        std::erase(p.owing, &c);
        if (p.publisher == &c) {
            it = pending.erase(it);
        } else if (p.owing.empty()) {
            acknowledge(*p.publisher, p.id);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    ::close(c.fd);
    c.fd = -1;  // freed after the round: the round's list may still name it
}

void route(Conn& from, uint8_t flags, const char* body, size_t len) {
    if (len < 2) return close(from);
    size_t topicEnd = 2 + ((uint8_t(body[0]) << 8) | uint8_t(body[1]));
    int qos = (flags >> 1) & 3;
    if (topicEnd + (qos ? 2 : 0) > len) return close(from);
    uint16_t pubId = qos ? uint16_t((uint8_t(body[topicEnd]) << 8) | uint8_t(body[topicEnd + 1])) : 0;
    const char* payload = body + topicEnd + (qos ? 2 : 0);
    size_t payloadLen = len - topicEnd - (qos ? 2 : 0);
    uint16_t id = 0;
    std::vector<Conn*> owing;
    for (auto& [fd, c] : conns) {
        if (!c->subscribed || c->fd < 0) continue;
        bool q1 = qos && c->subQos;
        if (q1 && !id) {
            do lastId = uint16_t(lastId + 1); while (!lastId || pending.count(lastId));
            id = lastId;
        }
        std::string& out = outbox(*c);
        out.push_back(char(q1 ? 0x32 : 0x30));
        putLength(out, topicEnd + (q1 ? 2 : 0) + payloadLen);
        out.append(body, topicEnd);
        if (q1) {
            out.push_back(char(id >> 8));
            out.push_back(char(id));
            owing.push_back(c.get());
        }
        out.append(payload, payloadLen);
    }
    if (!qos) return;
    if (owing.empty()) return acknowledge(from, pubId);
    pending[id] = Pending{&from, pubId, std::move(owing)};
}

void acknowledged(Conn& by, uint16_t id) {
    auto it = pending.find(id);
    if (it == pending.end() || !std::erase(it->second.owing, &by) || !it->second.owing.empty()) return;
    acknowledge(*it->second.publisher, it->second.id);
    pending.erase(it);
}

// Handles one whole packet; false when the connection is to end.
bool handle(Conn& c, uint8_t first, const char* body, size_t len) {
    switch (first >> 4) {
    case 1: {
        const char connack[] = {0x20, 2, 0, 0};
        queue(c, connack, sizeof connack);
        return true;
    }
    case 3: route(c, first & 0x0f, body, len); return c.fd >= 0;
    case 4:
        if (len >= 2) acknowledged(c, uint16_t((uint8_t(body[0]) << 8) | uint8_t(body[1])));
        return true;
    case 8: {
        if (len < 2) return false;
        std::string suback(1, char(0x90));
        std::string granted;
        for (size_t at = 2; at + 2 < len;) {
            size_t filterLen = (uint8_t(body[at]) << 8) | uint8_t(body[at + 1]);
            at += 2 + filterLen;
            if (at >= len) return false;
            c.subQos = body[at++] ? 1 : 0;
            granted.push_back(char(c.subQos));
        }
        c.subscribed = true;
        putLength(suback, 2 + granted.size());
        suback.append(body, 2);
        suback += granted;
        queue(c, suback.data(), suback.size());
        return true;
    }
    case 10: {
        if (len < 2) return false;
        const char unsuback[] = {char(0xb0), 2, body[0], body[1]};
        c.subscribed = false;
        queue(c, unsuback, sizeof unsuback);
        return true;
    }
    case 12: {
        const char pingresp[] = {char(0xd0), 0};
        queue(c, pingresp, sizeof pingresp);
        return true;
    }
    case 14: return false;
    default: return false;
    }
}

void readFrom(Conn& c) {
    char buf[65536];
    bool ended = false;  // the packets read before the end are handled first
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            ended = true;
            break;
        }
        if (n < 0) break;
        c.in.append(buf, size_t(n));
        if (size_t(n) < sizeof buf) break;
    }
    size_t at = 0;
    while (c.in.size() - at >= 2) {
        size_t len = 0, shift = 0, head = at + 1;
        for (;; shift += 7) {
            if (head >= c.in.size()) goto partial;
            uint8_t b = uint8_t(c.in[head++]);
            len |= size_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
            if (shift == 21) return close(c);
        }
        if (c.in.size() - head < len) break;
        if (!handle(c, uint8_t(c.in[at]), c.in.data() + head, len)) return c.fd >= 0 ? close(c) : void();
        at = head + len;
    }
partial:
    c.in.erase(0, at);
    if (ended) close(c);
}

void flush(Conn& c) {
    c.queued = false;
    if (c.fd < 0) return;
    while (c.sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) return close(c);
        c.sent += size_t(n);
    }
    if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
    }
    bool wants = !c.out.empty();
    if (wants != c.wantsOut) {
        epoll_event ev{};
        ev.events = EPOLLIN | (wants ? EPOLLOUT : 0u);
        ev.data.fd = c.fd;
        epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantsOut = wants;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor_relay SOCKET-PATH\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "floor_relay: socket path too long\n");
        return 1;
    }
    std::strcpy(addr.sun_path, argv[1]);
    ::unlink(argv[1]);
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(lfd, 128) < 0) {
        std::perror("floor_relay: listen");
        return 1;
    }
    epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);

    epoll_event events[64];
    while (!stopping) {
        int n = epoll_wait(epfd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("floor_relay: epoll_wait");
            break;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                for (int cfd; (cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    auto c = std::make_unique<Conn>();
                    c->fd = cfd;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = cfd;
                    epoll_ctl(epfd, EPOLL_CTL_ADD, cfd, &cev);
                    auto& slot = conns[cfd];
                    if (slot) closedThisRound.push_back(std::move(slot));
                    slot = std::move(c);
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end() || it->second->fd < 0) continue;
            Conn& c = *it->second;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(c);
            if (c.fd >= 0 && (events[i].events & EPOLLOUT)) outbox(c);
        }
        for (Conn* c : withOutput) flush(*c);
        withOutput.clear();
        closedThisRound.clear();
        for (auto it = conns.begin(); it != conns.end();)
            it = it->second->fd < 0 ? conns.erase(it) : std::next(it);
    }
    ::unlink(argv[1]);
    return 0;
}
