#pragma once
// A real SMTP server for tests: aiosmtpd (Debian's python3-aiosmtpd) on a free loopback port,
// with the handler tests/support/smtp_sink.py, which keeps each received message as a file.
// Tests read what arrived, make the server refuse on demand, and stop and start it again on the
// same port to play an outage.
//
//   auto [smtp, err] = testsupport::SmtpServer::create();
//   ASSERT_FALSE(err) << err.text();
//   ... deliver to smtp->url() ...
//   ASSERT_TRUE(smtp->wait_for(1));
//   EXPECT_EQ(smtp->messages()[0].header("Subject"), "Hello");
//
// Make it on a thread that outlives it: the server is told to quit when that thread ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testsupport {

// One message as the server received it.
struct ReceivedMail {
  std::string mail_from;             // the envelope sender
  std::vector<std::string> rcpt_to;  // the envelope recipients
  std::string data;                  // header lines, empty line, body; CRLF line ends, dots unstuffed

  // The value of the first header field called name (case-insensitive), continuation lines
  // joined; empty when there is none. Encoded words are left as they are.
  std::string header(std::string_view name) const;
  // The number of header fields called name.
  size_t header_count(std::string_view name) const;
  // The body, decoded from quoted-printable when the message says it is.
  std::string body() const;
  // The path and query of the first link to path ("/reset") with a token in the body; empty
  // when there is none.
  std::string link_to(std::string_view path) const;
};

// Where a refusal is given: to the recipient (RCPT TO) or to the message (end of DATA).
enum class SmtpStage { rcpt, data };

struct SmtpServerOptions {
  // With both set (PEM files), the server offers STARTTLS with this certificate and refuses
  // mail over a connection that did not take it.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class SmtpServer {
 public:
  // Starts a server on 127.0.0.1 at a free port and waits until it accepts connections.
  static base::Result<std::unique_ptr<SmtpServer>> create(SmtpServerOptions options = {});

  // Stops the server and removes its folder.
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // "smtp://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }

  // Ends the server (connections are cut); waits until it has exited.
  base::Error stop();
  // Starts the stopped server again on the same port; what was received is kept.
  base::Error start();
  bool running() const { return pid_ > 0; }

  // The next count commands at stage are answered with reply (a whole SMTP reply, e.g.
  // "451 4.3.0 Try again later") instead of being accepted; count -1 means every one until
  // clear_refusals(). Later calls add rules after earlier ones.
  void refuse(SmtpStage stage, int count, std::string_view reply);
  void clear_refusals();
  // The next count messages are held for delay after their end of DATA before the server
  // accepts (or refuses) them.
  void delay_next(int count, std::chrono::milliseconds delay);

  // Every message received so far, in arrival order.
  std::vector<ReceivedMail> messages() const;
  size_t count() const;
  // Waits until at least n messages have arrived; false when timeout passes first.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The messages received so far with address among their envelope recipients, in order.
  std::vector<ReceivedMail> messages_to(std::string_view address) const;
  // Waits until n messages for address have arrived (at most timeout); gives those that have.
  std::vector<ReceivedMail> wait_for_messages_to(std::string_view address, size_t n,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // The n-th message for address (from 1) once it has arrived, within timeout; fails the test
  // and gives an empty message when it does not arrive.
  ReceivedMail wait_for_message_to(std::string_view address, size_t n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // The folder each received message is written to as NNNNNN.eml ("MAIL FROM:<...>", one
  // "RCPT TO:<...>" line per recipient, an empty line, then the message), for readers outside
  // this process.
  const std::string& mail_dir() const { return mail_dir_; }

  // What the server process wrote, for diagnosing a failed test.
  std::string log() const;

 private:
  SmtpServer() = default;
  base::Error spawn();
  void add_rule(const std::string& rule);

  SmtpServerOptions options_;
  std::string folder_;    // holds mail/ and the log
  std::string mail_dir_;  // the received messages and the control file
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace testsupport
