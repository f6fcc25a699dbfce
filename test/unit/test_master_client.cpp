// The master check's XML-RPC client, and the watch of a node's /clock publishers that uses it,
// against a server of the test's own on loopback; no master.
#include <gtest/gtest.h>

#include "vozevudu/graph/publisher_watch.h"
#include "vozevudu/graph/master_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using vozevudu::CallResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The array holds a code, a text and a URI. The Answer test reads elements 0 and 2 back and the
// script cases cut this text at byte 40 and 30 bytes before its end, so a change here has to keep
// those in step.
const std::string kAnswerBody =
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data><value><i4>1</i4></value>"
    "<value><string>node</string></value><value><string>http://127.0.0.1:4711/</string></value></data></array>"
    "</value></param></params></methodResponse>\n";

// Content-Length counts the body's bytes only; the empty line before the body belongs to the
// header.
std::string answerWithLength(const std::string& body)
{
  return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// What the server does once it has read the request: sends the pieces, with a pause of gap between
// them, then closes the connection, or holds it open until the client has given up.
struct Script
{
  // Each piece goes out in a send of its own. With an empty list the request is still read, but
  // not one byte is sent back.
  std::vector<std::string> pieces;
  // Slept before each piece but the first, so a script of one piece has no use for it.
  milliseconds gap;
  // False makes the close itself part of the answer: it ends a body sent without Content-Length
  // and cuts short one that announced more.
  bool hold;
};

// One connection's server on 127.0.0.1 (and on no other address), on a thread of its own.
class Server
{
public:
  // The socket is bound and listening before the thread starts, so port() is valid and a client
  // may connect as soon as the constructor returns; the kernel queues the connection until serve()
  // accepts it. The thread starts last because it uses listener_ and done_.
  explicit Server(Script script) : script_(std::move(script))
  {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The zeroed sin_port asks the kernel for any free port, and getsockname writes the chosen one
    // back into address. Tests running side by side thus don't fight over a fixed number.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(address.sin_port);
    // Nobody reads this eventfd, so after the destructor's single write it stays readable, and
    // each later poll on it returns at once.
    done_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  ~Server()
  {
    const uint64_t one = 1;
    if (write(done_, &one, sizeof(one)) != sizeof(one))
      ADD_FAILURE() << "the server could not be told to end";
    // The join comes before the closes because the thread may still be polling both descriptors; a
    // number closed too early could be reused by another socket in the process.
    thread_.join();
    close(listener_);
    close(done_);
  }

  int port() const
  {
    return port_;
  }

  // The request as received (complete once the call has returned).
  std::string request()
  {
    // The server's thread assigns request_ while a test may be polling for it, so the string is
    // copied out under the lock. It stays empty until the whole request has been read.
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

  // Every piece of the answer has been sent.
  bool answered() const
  {
    return answered_;
  }

private:
  // False once the test has ended or the limit has passed.
  bool waitFor(int fd, milliseconds limit)
  {
    // done_ is polled beside fd so that the destructor can end a wait early, without the limit
    // running out.
    pollfd waits[2] = {{fd, POLLIN, 0}, {done_, POLLIN, 0}};
    // When both are ready, done_ wins and the result is false. The limit holds for this one wait;
    // the read loop in serve() starts it anew for each chunk.
    return poll(waits, 2, static_cast<int>(limit.count())) > 0 && waits[1].revents == 0;
  }

  // Serves one connection and ends: read the request, publish it, play the script, close. A later
  // connection to the same port is queued by the kernel but gets no answer, so a test that needs
  // two answers needs two servers.
  void serve()
  {
    if (!waitFor(listener_, milliseconds(5000)))
      return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string received;
    // The end of the request is recognised by its closing tag, not by its Content-Length. The
    // search runs over all that was received, so a tag split between two reads is still found.
    while (received.find("</methodCall>") == std::string::npos && waitFor(fd, milliseconds(5000)))
    {
      char buffer[4096];
      const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
      // 0 means that the client has closed, a negative count an error. What came before is kept
      // for request().
      if (count <= 0)
        break;
      received.append(buffer, static_cast<size_t>(count));
    }
    {
      // Published before the first piece is sent, so a client that has its answer can rely on
      // request() being filled.
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = received;
    }
    for (size_t i = 0; i < script_.pieces.size(); ++i)
    {
      // This sleep doesn't watch done_, so the destructor's join waits it out: in too_slow the
      // client gives up after 300 ms, but the server sleeps its full 1500 ms.
      if (i > 0)
        std::this_thread::sleep_for(script_.gap);  // the pace of the answer under test
      // The client may have hung up already, as when it runs out of time. Without MSG_NOSIGNAL a
      // send to the closed connection would raise SIGPIPE and end the whole test program.
      if (send(fd, script_.pieces[i].data(), script_.pieces[i].size(), MSG_NOSIGNAL) < 0)
        break;
    }
    answered_ = true;
    if (script_.hold)
    {
      // Only done_ is watched, so the client's own close goes unnoticed here; the Server's
      // destructor ends the wait, or ten seconds do.
      pollfd wait = {done_, POLLIN, 0};
      poll(&wait, 1, 10000);
    }
    close(fd);
  }

  Script script_;
  int listener_ = -1;
  int done_ = -1;
  int port_ = 0;
  // Written by the server's thread and read by the test's without the mutex, hence atomic.
  std::atomic<bool> answered_{false};
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

// A port on which nothing listens, on 127.0.0.1 and ::1.
int closedPort()
{
  // Takes a free port from the kernel as Server does, but never listens on it and gives it back
  // before returning. A connection to it is refused as long as no other process picks the same
  // number in between.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The limit becomes an absolute deadline here, when the call starts, so trying several addresses
// doesn't stretch it. "localhost" is passed apart from the addresses: it is the name expected in
// the Host header, whichever address takes the connection. The default wake_fd of -1 stands for a
// call that nothing wakes.
CallResult lookupNode(const std::vector<vozevudu::SocketAddress>& addresses, int port, XmlRpc::XmlRpcValue& result,
                      milliseconds limit = milliseconds(2000), int wake_fd = -1)
{
  XmlRpc::XmlRpcValue params;
  params[0] = "/test";
  params[1] = "/node";
  return vozevudu::callAt(addresses, "localhost", port, "lookupNode", params, result, Clock::now() + limit, wake_fd);
}

struct AnswerCase
{
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* what;
  Script script;
  // Time allowed to the client, not to the server. Cases that expect timed_out keep it short,
  // since they spend all of it.
  milliseconds limit;
  CallResult expected;
};

class Answer : public testing::TestWithParam<AnswerCase>
{
};

// Each case gets a fresh server, plays its script against one call and compares the outcome. The
// value is looked into only for answered; for the other outcomes nothing is asked of result.
TEST_P(Answer, IsTakenOnlyWhenWholeAndInTime)
{
  const AnswerCase& c = GetParam();
  Server server(c.script);
  XmlRpc::XmlRpcValue result;
  const CallResult got = lookupNode(vozevudu::resolve("127.0.0.1", server.port()), server.port(), result, c.limit);
  EXPECT_EQ(c.expected, got);
  if (c.expected != CallResult::answered)
    return;
  // Type and size are asserted, not just expected, because the lines below index into the array
  // and convert its elements.
  ASSERT_EQ(XmlRpc::XmlRpcValue::TypeArray, result.getType());
  ASSERT_EQ(3, result.size());
  EXPECT_EQ(1, static_cast<int>(result[0]));
  EXPECT_EQ("http://127.0.0.1:4711/", static_cast<std::string>(result[2]));
}

// Announces the length of the whole body without sending it, so a case can add the body in parts
// or cut it short. It must stay below kAnswerBody: constants of one file are initialised in the
// order they are written.
const std::string kHeaderOnly = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kAnswerBody.size()) + "\r\n\r\n";
// Well-formed XML-RPC with a fault in place of params, so the case built on it tells a master's
// refusal from an unreadable answer.
const std::string kFault =
    "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1"
    "</int></value></member><member><name>faultString</name><value><string>no such method</string></value>"
    "</member></struct></value></fault></methodResponse>\n";

// Several cases differ in one thing only. A cut body gives timed_out if the connection is held,
// bad_answer if it is closed; the same goes for sending nothing. slow_but_in_time pauses twice for
// 100 ms, 200 of its 3000 ms. oversized_announced holds the connection, so bad_answer instead of
// timed_out shows that the header alone was enough. oversized_sent puts 5 << 20 = 5242880 spaces
// before a valid body and announces no length, so its size has to be noticed while reading.
INSTANTIATE_TEST_SUITE_P(
    Calls, Answer,
    testing::Values(
        AnswerCase{"whole",
                   {{answerWithLength(kAnswerBody)}, milliseconds(0), false},
                   milliseconds(2000),
                   CallResult::answered},
        // Content-Length's bytes end the answer; the server need not close.
        AnswerCase{"kept_open",
                   {{answerWithLength(kAnswerBody)}, milliseconds(0), true},
                   milliseconds(2000),
                   CallResult::answered},
        AnswerCase{"without_content_length_up_to_the_close",
                   {{"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + kAnswerBody}, milliseconds(0), false},
                   milliseconds(2000),
                   CallResult::answered},
        AnswerCase{"slow_but_in_time",
                   {{kHeaderOnly, kAnswerBody.substr(0, 40), kAnswerBody.substr(40)}, milliseconds(100), false},
                   milliseconds(3000),
                   CallResult::answered},
        AnswerCase{"no_answer", {{}, milliseconds(0), true}, milliseconds(300), CallResult::timed_out},
        AnswerCase{"stalls_midway",
                   {{kHeaderOnly + kAnswerBody.substr(0, 40)}, milliseconds(0), true},
                   milliseconds(300),
                   CallResult::timed_out},
        AnswerCase{"too_slow",
                   {{kHeaderOnly, kAnswerBody}, milliseconds(1500), false},
                   milliseconds(300),
                   CallResult::timed_out},
        AnswerCase{
            "fault", {{answerWithLength(kFault)}, milliseconds(0), false}, milliseconds(2000), CallResult::fault},
        AnswerCase{"truncated",
                   {{kHeaderOnly + kAnswerBody.substr(0, kAnswerBody.size() - 30)}, milliseconds(0), false},
                   milliseconds(2000),
                   CallResult::bad_answer},
        AnswerCase{"closed_at_once", {{}, milliseconds(0), false}, milliseconds(2000), CallResult::bad_answer},
        AnswerCase{"not_http",
                   {{"SSH-2.0-OpenSSH_9.2\r\n\r\n" + kAnswerBody}, milliseconds(0), false},
                   milliseconds(2000),
                   CallResult::bad_answer},
        AnswerCase{"oversized_announced",
                   {{"HTTP/1.0 200 OK\r\nContent-Length: 9999999\r\n\r\n"}, milliseconds(0), true},
                   milliseconds(2000),
                   CallResult::bad_answer},
        AnswerCase{"oversized_sent",
                   {{"HTTP/1.0 200 OK\r\n\r\n" + std::string(5 << 20, ' ') + kAnswerBody}, milliseconds(0), false},
                   milliseconds(5000),
                   CallResult::bad_answer},
        AnswerCase{"not_xml_rpc",
                   {{answerWithLength("<html>busy</html>")}, milliseconds(0), false},
                   milliseconds(2000),
                   CallResult::bad_answer}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.what); });

TEST(Call, SendsOneXmlRpcRequestNamingTheHost)
{
  Server server({{answerWithLength(kAnswerBody)}, milliseconds(0), false});
  XmlRpc::XmlRpcValue result;
  ASSERT_EQ(CallResult::answered, lookupNode(vozevudu::resolve("127.0.0.1", server.port()), server.port(), result));
  const std::string request = server.request();
  // The 4 steps over the empty line's "\r\n\r\n" to the first byte of the body.
  const size_t body = request.find("\r\n\r\n") + 4;
  // Position 0, not merely found: nothing may come before the request line.
  EXPECT_EQ(0u, request.find("POST / HTTP/1.1\r\n"));
  EXPECT_NE(std::string::npos, request.find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"));
  // The announced length is compared with the bytes that really came after the empty line, so the
  // test needs no copy of the whole body.
  EXPECT_NE(std::string::npos, request.find("\r\nContent-Length: " + std::to_string(request.size() - body) + "\r\n"));
  EXPECT_NE(std::string::npos, request.find("<methodName>lookupNode</methodName>", body));
  EXPECT_NE(std::string::npos, request.find("<param><value>/node</value></param></params>", body));
}

TEST(Call, RefusedWhenNoAddressTakesTheConnection)
{
  const int port = closedPort();
  XmlRpc::XmlRpcValue result;
  std::vector<vozevudu::SocketAddress> addresses = vozevudu::resolve("::1", port);
  const std::vector<vozevudu::SocketAddress> v4 = vozevudu::resolve("127.0.0.1", port);
  addresses.insert(addresses.end(), v4.begin(), v4.end());
  EXPECT_EQ(CallResult::refused, lookupNode(addresses, port, result));
  // With no address to try at all, the outcome is refused as well, not a timeout.
  EXPECT_EQ(CallResult::refused, lookupNode({}, port, result));
}

// Debian's /etc/hosts names ::1 first for localhost, and a master there listens on 127.0.0.1 only.
TEST(Call, TriesTheNextAddressWhenOneRefuses)
{
  Server server({{answerWithLength(kAnswerBody)}, milliseconds(0), false});
  std::vector<vozevudu::SocketAddress> addresses = vozevudu::resolve("::1", server.port());
  const std::vector<vozevudu::SocketAddress> v4 = vozevudu::resolve("127.0.0.1", server.port());
  // A numeric address has to give exactly one entry, so the list below ends with the one address
  // on which the server listens.
  ASSERT_EQ(1u, v4.size());
  addresses.insert(addresses.end(), v4.begin(), v4.end());
  XmlRpc::XmlRpcValue result;
  EXPECT_EQ(CallResult::answered, lookupNode(addresses, server.port(), result));
  EXPECT_NE(std::string::npos, server.request().find("lookupNode"));
}

// Goes through callWithin, which takes a URI and resolves the name itself, where the tests above
// hand over ready addresses.
TEST(Call, EveryAddressOfTheNameIsTried)
{
  Server server({{answerWithLength(kAnswerBody)}, milliseconds(0), false});
  XmlRpc::XmlRpcValue result, params;
  params[0] = "/test";
  params[1] = "/node";
  // localhost resolves to 127.0.0.1, with or without ::1 before it, on every machine.
  EXPECT_EQ(CallResult::answered, vozevudu::callWithin("http://localhost:" + std::to_string(server.port()) + "/",
                                                       "lookupNode", params, result, milliseconds(2000), -1));
  EXPECT_EQ(CallResult::refused, vozevudu::callWithin("localhost:" + std::to_string(server.port()), "lookupNode",
                                                      params, result, milliseconds(2000), -1));
}

// The server never answers and the limit is a minute, so a prompt return can only come from the
// eventfd. The call runs on a thread of its own, because the test has to write to that eventfd
// while the call is waiting.
TEST(Call, StopsAtOnceWhenWoken)
{
  Server server({{}, milliseconds(0), true});
  const int wake = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> returned{false};
  // Starts as a value the test doesn't expect, so a result that was never stored can't pass for
  // stopped.
  CallResult got = CallResult::answered;
  std::thread call(
      [&]
      {
        XmlRpc::XmlRpcValue result;
        got =
            lookupNode(vozevudu::resolve("127.0.0.1", server.port()), server.port(), result, milliseconds(60000), wake);
        returned = true;
      });
  // The call is under way once the server has the request.
  const Clock::time_point give_up = Clock::now() + milliseconds(5000);
  // Bounded by give_up, so a call that never reaches the server fails the test instead of hanging
  // it.
  while (server.request().empty() && Clock::now() < give_up)
    std::this_thread::yield();
  EXPECT_FALSE(returned);
  const uint64_t one = 1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(one)), write(wake, &one, sizeof(one)));
  // got is a plain variable written by the other thread; only after the join may it be read, and
  // only then may wake, which the call polls, be closed.
  call.join();
  EXPECT_EQ(CallResult::stopped, got);
  close(wake);
}

struct UriCase
{
  const char* uri;
  bool ok;
  // Host and port are compared only where ok is true; the values in the refused rows are fillers.
  const char* host;
  int port;
};

TEST(MasterUri, HostAndPortOrRefused)
{
  // The refused rows each break one rule: a port must be present, all digits and from 1 to 65535,
  // so 65536 is the first too large; the host may not be empty, the scheme must be http, and a
  // bracket must be closed. An IPv6 host comes out without its brackets, [::1] as ::1.
  const UriCase cases[] = {
      {"http://localhost:11311/", true, "localhost", 11311},
      {"http://127.0.0.1:40123", true, "127.0.0.1", 40123},
      {"http://robot-7.lan:1/path", true, "robot-7.lan", 1},
      {"http://[::1]:11311/", true, "::1", 11311},
      {"http://localhost/", false, "", 0},
      {"http://localhost:/", false, "", 0},
      {"http://localhost:0/", false, "", 0},
      {"http://localhost:65536/", false, "", 0},
      {"http://localhost:11a11/", false, "", 0},
      {"http://:11311/", false, "", 0},
      {"https://localhost:11311/", false, "", 0},
      {"localhost:11311", false, "", 0},
      {"http://[::1/", false, "", 0},
  };
  for (const UriCase& c : cases)
  {
    std::string host;
    int port = 0;
    EXPECT_EQ(c.ok, vozevudu::splitHttpUri(c.uri, host, port)) << c.uri;
    if (c.ok)
    {
      EXPECT_EQ(c.host, host) << c.uri;
      EXPECT_EQ(c.port, port) << c.uri;
    }
  }
}
// A node's answer to getBusInfo with no connections at all: no publisher of /clock.
const std::string kNoClockPublisher = answerWithLength(
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data><value><i4>1</i4></value>"
    "<value><string></string></value><value><array><data></data></array></value></data></array></value></param>"
    "</params></methodResponse>\n");

// The condition is tried before the clock is looked at, so one that already holds returns true
// without a sleep. After that it is tried about every 2 ms until the limit has passed.
template <typename Condition>
bool waitUntil(Condition condition, milliseconds limit = milliseconds(5000))
{
  const Clock::time_point deadline = Clock::now() + limit;
  while (!condition())
  {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

std::string uriOf(const Server& server)
{
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/";
}

TEST(PublisherWatch, AsksOnlyWhileAKeyCountsAndAnAnswerOfNoPublisherStopsTheClock)
{
  Server server({{kNoClockPublisher}, milliseconds(0), false});
  // Declared after the server and so destroyed before it: the watch is gone before the port it
  // asks is closed.
  vozevudu::PublisherWatch watch(uriOf(server), "/r1_tavik_teleop", "/clock", milliseconds(100));
  std::this_thread::sleep_for(milliseconds(300));  // three looks' time, were it looking
  EXPECT_TRUE(server.request().empty()) << "asked while no key counted";
  // Until an answer says otherwise, connected() is true; not having asked doesn't count as having
  // no publisher.
  EXPECT_TRUE(watch.connected()) << "no answer yet";
  watch.watch(true);
  EXPECT_TRUE(waitUntil([&] { return !watch.connected(); })) << "the answer of no publisher was not taken";
  EXPECT_NE(std::string::npos, server.request().find("getBusInfo"));
}

TEST(PublisherWatch, AClockMessageHeardWhileItAsksKeepsTheClockMovable)
{
  // The answer in two pieces 300 ms apart: made before a publisher connected, it comes after that
  // publisher's first message.
  const size_t half = kNoClockPublisher.size() / 2;
  Server server({{kNoClockPublisher.substr(0, half), kNoClockPublisher.substr(half)}, milliseconds(300), false});
  vozevudu::PublisherWatch watch(uriOf(server), "/r1_tavik_teleop", "/clock", milliseconds(100));
  watch.watch(true);
  // The request shows up only when read whole, and the second half of the answer follows 300 ms
  // after the first, so heard() below falls in the middle of the call.
  ASSERT_TRUE(waitUntil([&] { return !server.request().empty(); }));
  watch.heard();
  ASSERT_TRUE(waitUntil([&] { return server.answered(); }));
  // Taken at once, the answer would make the clock stand within microseconds.
  const Clock::time_point until = Clock::now() + milliseconds(200);
  // Checked over and over for 200 ms, since the watch may take the answer a little after the last
  // byte was sent. The server accepts one connection only, so no second answer can come into this
  // window.
  while (Clock::now() < until)
    ASSERT_TRUE(watch.connected()) << "a clock message heard during the call was lost";
}

}  // namespace
