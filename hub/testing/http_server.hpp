// Test support: an HTTP/1.1 server on loopback, with blocking Beast I/O on
// threads of its own. Each connection gets a thread that reads its requests,
// records them and hands each to the test's handler, which answers on the
// socket as it likes (or not at all). Stop, and the destructor, shut every
// socket down, which ends any blocking read or write, and join the threads.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace hya::testing {

class HTTPServer {
 public:
  using tcp = boost::asio::ip::tcp;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Handler = std::function<void(const Request&, tcp::socket&)>;

  explicit HTTPServer(Handler h) : handler_(std::move(h)), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~HTTPServer() { Stop(); }
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // "127.0.0.1:<port>" and "http://127.0.0.1:<port>".
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string URL() const { return "http://" + Address(); }

  // The requests read so far, in order.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until n requests have been read, at most bound.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
      for (const auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Writes a whole answer with a Content-Length.
  static void Answer(tcp::socket& s, unsigned status, std::string body,
                     const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    Response r{static_cast<boost::beast::http::status>(status), 11};
    for (const auto& [k, v] : fields) r.insert(k, v);
    r.body() = std::move(body);
    r.prepare_payload();
    boost::beast::error_code ec;
    boost::beast::http::write(s, r, ec);
  }
  // Writes bytes as they are.
  static void Raw(tcp::socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes), ec);
  }
  // Waits until the peer closes the connection or the server stops.
  static void Hold(tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    while (!ec) s.read_some(boost::asio::buffer(&c, 1), ec);
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      std::lock_guard lock(mu_);
      if (ec || stopped_) return;
      sockets_.push_back(s);
      threads_.emplace_back([this, s] { serve(*s); });
    }
  }

  void serve(tcp::socket& s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      Request rq;
      boost::beast::error_code ec;
      boost::beast::http::read(s, buf, rq, ec);
      if (ec) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(rq);
      }
      seen_.notify_all();
      handler_(rq, s);
      if (!rq.keep_alive()) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Handler handler_;
  boost::asio::io_context io_;  // never run: every operation here blocks
  tcp::acceptor acceptor_;
  std::thread accepting_;
  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::vector<Request> requests_;
};

}  // namespace hya::testing
