// The sender against a real PostgreSQL server and a real SMTP server: mail arrives once, waits
// out an outage or a temporary refusal, is given up on a permanent one, is shared between two
// senders without a repeat, and never carries injected headers to the wire.

#include "mail/sender.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "curl/loop.h"
#include "db/pool.h"
#include "mail/outbox.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pg_suite.h"
#include "support/run_task.h"
#include "support/smtp_server.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SmtpServer;
using testsupport::SmtpStage;
using testsupport::eventually;

// Long enough for a few rounds of retries.
constexpr auto kDelivery = 15s;

// A sender on an event loop of its own thread, as in a server process.
class RunningSender {
 public:
  // The sender is started on io_'s executor before the thread calls run(). run() then returns only
  // once the sender's work is gone, which is what stop() waits for.
  RunningSender(std::shared_ptr<db::Pool> pool, curl::Loop& loop, mail::SenderOptions options) {
    auto [s, err] = mail::Sender::create(std::move(pool), loop, std::move(options));
    EXPECT_FALSE(err) << err.text();
    sender_ = std::move(s);
    sender_->start(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping here joins the thread even when an ASSERT ended the test early, so no io_context
  // thread outlives the fixture.
  ~RunningSender() { stop(); }

  // Stops the sender and waits until its event loop has nothing left (the coroutine ended).
  void stop() {
    // An already joined thread means stop() ran before, so an explicit stop followed by the
    // destructor's stop is harmless.
    if (!thread_.joinable()) return;
    sender_->stop();
    thread_.join();
  }
  mail::Sender& operator*() { return *sender_; }
  mail::Sender* operator->() { return sender_.get(); }

 private:
  // io_ is declared first, so it is destroyed last, after sender_ and the already joined thread_.
  boost::asio::io_context io_;
  std::unique_ptr<mail::Sender> sender_;
  std::thread thread_;
};

class SenderTest : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    ASSERT_FALSE(cluster->psql("TRUNCATE outbox RESTART IDENTITY").err);
    // Each case starts with no mail counted against its recipients (at most 5 an hour each).
    ASSERT_FALSE(cluster->psql("DELETE FROM throttle_counts WHERE kind = 'recipient'").err);
    // A fresh SMTP server per test, so message counts and queued refusals never carry over between
    // cases.
    auto [s, err] = SmtpServer::create();
    ASSERT_FALSE(err) << err.text();
    smtp = std::move(s);
    pool = open_pool();
  }

  // Short waits, so that retries happen within a test.
  mail::SenderOptions options() const {
    // claim_for is kept longer than transfer_timeout. The SenderOptions test shows create refuses
    // a claim only as long as the transfer timeout.
    mail::SenderOptions o;
    o.smtp_url = smtp->url();
    o.mail_from = "Members <noreply@members.example>";
    o.poll_interval = 50ms;
    o.first_retry = 200ms;
    o.max_retry = 400ms;
    o.connect_timeout = 2s;
    o.transfer_timeout = 5s;
    o.claim_for = 10s;
    return o;
  }

  // ASSERT inside a helper returns only from the helper; the test itself goes on.
  void enqueue(const mail::OutgoingMail& m) {
    ASSERT_FALSE(testsupport::run_task(mail::enqueue(*pool, m))) << m.subject;
  }

  static mail::OutgoingMail reset_mail(int n = 1) {
    return {"alice" + std::to_string(n) + "@example.org", "password_reset", "Reset your password " + std::to_string(n),
            "Open https://members.example/reset?token=SECRET" + std::to_string(n) + "\n"};
  }

  // One column of the outbox's row id, as text.
  std::string column(int id, const std::string& expr) {
    // Builds the query from the id and the given expression. psql ends the single value with a
    // newline, which is dropped; a missing row yields an empty string.
    auto [out, err] = cluster->psql("SELECT " + expr + " FROM outbox WHERE id = " + std::to_string(id));
    EXPECT_FALSE(err) << err.text();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  int attempts(int id) {
    std::string n = column(id, "attempts");
    // -1 for a missing row keeps conditions like attempts(1) >= 3 false instead of failing to
    // parse.
    return n.empty() ? -1 : std::stoi(n);
  }

  std::unique_ptr<SmtpServer> smtp;
  std::shared_ptr<db::Pool> pool;
  curl::Loop loop;
};

TEST_F(SenderTest, MailArrivesOnceAndItsTextIsThenForgotten) {
  enqueue(reset_mail());
  RunningSender sender(pool, loop, options());
  // The server receiving the mail comes before the sender records sent_at, so the test waits for
  // both.
  ASSERT_TRUE(smtp->wait_for(1)) << smtp->log();
  ASSERT_TRUE(eventually([&] { return column(1, "sent_at IS NOT NULL") == "t"; }, kDelivery));
  sender.stop();

  auto msgs = smtp->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].mail_from, "noreply@members.example");
  EXPECT_EQ(msgs[0].rcpt_to, std::vector<std::string>{"alice1@example.org"});
  // The envelope sender carries only the address, while the From header keeps the display name in
  // quotes.
  EXPECT_EQ(msgs[0].header("From"), "\"Members\" <noreply@members.example>");
  EXPECT_EQ(msgs[0].header("To"), "alice1@example.org");
  EXPECT_EQ(msgs[0].header("Subject"), "Reset your password 1");
  // The Message-ID starts with the row id, 1 here, so two mails never share one.
  EXPECT_EQ(msgs[0].header("Message-ID").rfind("<1.", 0), 0u);
  EXPECT_EQ(msgs[0].body(), "Open https://members.example/reset?token=SECRET1\r\n");

  EXPECT_EQ(column(1, "body IS NULL"), "t");
  EXPECT_EQ(column(1, "subject"), "Reset your password 1") << "the subject stays: the member's data lists it";
  EXPECT_EQ(column(1, "recipient || ' ' || kind || ' ' || attempts"), "alice1@example.org password_reset 1");
  EXPECT_EQ(column(1, "claimed_until IS NULL AND gave_up_at IS NULL"), "t");
  EXPECT_EQ(sender->stats().sent, 1u);
  EXPECT_EQ(sender->stats().failed_attempts, 0u);
  EXPECT_TRUE(sender->finished());
}

TEST_F(SenderTest, SmtpDownThenUpDeliversLaterOnceAndLogsEachFailure) {
  // The server is down before the mail is queued, so every attempt fails until start().
  ASSERT_FALSE(smtp->stop());
  enqueue(reset_mail());
  std::vector<std::string> lines = testsupport::logged_by([&] {
    RunningSender sender(pool, loop, options());
    ASSERT_TRUE(eventually([&] { return attempts(1) >= 3; }, kDelivery));
    EXPECT_EQ(column(1, "sent_at IS NULL AND gave_up_at IS NULL AND body IS NOT NULL"), "t");
    EXPECT_NE(column(1, "last_error").find("no delivery"), std::string::npos);
    ASSERT_FALSE(smtp->start()) << smtp->log();
    ASSERT_TRUE(eventually([&] { return column(1, "sent_at IS NOT NULL") == "t"; }, kDelivery));
    sender.stop();
    EXPECT_EQ(sender->stats().sent, 1u);
    EXPECT_GE(sender->stats().failed_attempts, 3u);
    EXPECT_EQ(sender->stats().given_up, 0u);
  });
  EXPECT_EQ(smtp->count(), 1u);
  // One line per failed attempt, without the mail's text; the delivery itself says nothing.
  ASSERT_EQ(lines.size(), static_cast<size_t>(attempts(1) - 1));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("mail 1 (password_reset): attempt " + std::to_string(i + 1) + " failed: ", 0), 0u)
        << lines[i];
    EXPECT_NE(lines[i].find("next attempt in"), std::string::npos);
    EXPECT_EQ(lines[i].find("SECRET"), std::string::npos);
    EXPECT_EQ(lines[i].find("alice"), std::string::npos);
  }
}

TEST_F(SenderTest, TemporaryRefusalsAreRetriedPermanentOnesRecordedAtOnce) {
  // Two 451 replies at DATA, then acceptance: 2 failures plus 1 delivery give attempts = 3.
  smtp->refuse(SmtpStage::data, 2, "451 4.3.0 Try again later");
  enqueue(reset_mail(1));
  RunningSender sender(pool, loop, options());
  ASSERT_TRUE(eventually([&] { return column(1, "sent_at IS NOT NULL") == "t"; }, kDelivery));
  EXPECT_EQ(column(1, "attempts"), "3");
  EXPECT_NE(column(1, "last_error").find("451 4.3.0 Try again later"), std::string::npos) << column(1, "last_error");
  EXPECT_EQ(smtp->count(), 1u);

  // Permanent 5xx refusals: each of mails 2 and 3 is given up after a single attempt and its body
  // is cleared.
  smtp->refuse(SmtpStage::rcpt, 1, "550 5.1.1 No such user");
  smtp->refuse(SmtpStage::data, 1, "554 5.7.1 Message refused");
  enqueue(reset_mail(2));
  enqueue(reset_mail(3));
  ASSERT_TRUE(eventually([&] { return column(3, "gave_up_at IS NOT NULL") == "t"; }, kDelivery));
  for (int id : {2, 3}) {
    EXPECT_EQ(column(id, "gave_up_at IS NOT NULL AND sent_at IS NULL"), "t");
    EXPECT_EQ(column(id, "attempts"), "1");
    EXPECT_EQ(column(id, "body IS NULL"), "t");
  }
  EXPECT_NE(column(2, "last_error").find("550 5.1.1 No such user"), std::string::npos) << column(2, "last_error");
  EXPECT_NE(column(3, "last_error").find("554 5.7.1 Message refused"), std::string::npos) << column(3, "last_error");
  // Still the single delivery of mail 1; neither refused mail reached the mailbox.
  EXPECT_EQ(smtp->count(), 1u);
  sender.stop();
  EXPECT_EQ(sender->stats().given_up, 2u);
  // 4 failed attempts = 2 temporary ones for mail 1 + 1 each for mails 2 and 3.
  EXPECT_EQ(sender->stats().failed_attempts, 4u);
}

TEST_F(SenderTest, AMailStillUndeliveredWhenOldEnoughIsGivenUp) {
  ASSERT_FALSE(smtp->stop());
  enqueue(reset_mail());
  mail::SenderOptions o = options();
  // Retry waits of 200 ms, then 400 ms, leave room for at least 2 attempts before 700 ms have
  // passed.
  o.give_up_after = 700ms;
  RunningSender sender(pool, loop, o);
  ASSERT_TRUE(eventually([&] { return column(1, "gave_up_at IS NOT NULL") == "t"; }, kDelivery));
  EXPECT_EQ(column(1, "body IS NULL AND sent_at IS NULL"), "t");
  EXPECT_NE(column(1, "last_error").find("no delivery"), std::string::npos);
  EXPECT_GE(attempts(1), 2);
  sender.stop();
  EXPECT_EQ(sender->stats().given_up, 1u);
}

TEST_F(SenderTest, TwoSendersOnOneDatabaseDeliverEachMailOnce) {
  constexpr int kMails = 50;
  for (int i = 1; i <= kMails; ++i) enqueue(reset_mail(i));
  {
    RunningSender a(pool, loop, options());
    curl::Loop other_loop;  // a second process has its own pool and loop
    // A second pool and loop stand in for a separate process. The two senders can only coordinate
    // through the rows in the database.
    RunningSender b(open_pool(), other_loop, options());
    ASSERT_TRUE(smtp->wait_for(kMails, 60s)) << smtp->count();
    ASSERT_TRUE(eventually([&] { return cluster->psql("SELECT count(*) FROM outbox WHERE sent_at IS NULL").value == "0\n"; }, kDelivery));
    a.stop();
    b.stop();
    // The sums must match with both counts above zero, so both senders took mails and no mail was
    // sent by both.
    EXPECT_EQ(a->stats().sent + b->stats().sent, static_cast<uint64_t>(kMails));
    EXPECT_GT(a->stats().sent, 0u);
    EXPECT_GT(b->stats().sent, 0u);
  }
  auto msgs = smtp->messages();
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kMails));
  std::set<std::string> subjects, ids;
  for (const auto& m : msgs) {
    subjects.insert(m.header("Subject"));
    ids.insert(m.header("Message-ID"));
  }
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kMails));
  // Every row was tried exactly once and has its body cleared, so no mail was claimed twice.
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM outbox WHERE attempts <> 1 OR body IS NOT NULL").value, "0\n");
}

TEST_F(SenderTest, HeaderInjectionNeverReachesTheWire) {
  // The queue refuses what could not be sent safely...
  mail::OutgoingMail bad = reset_mail();
  // CR LF in the recipient would add an SMTP command, so enqueue refuses it with ErrBadAddress.
  bad.recipient = "alice@example.org\r\nRCPT TO:<victim@example.net>";
  EXPECT_EQ(testsupport::run_task(mail::enqueue(*pool, bad)), mail::ErrBadAddress);
  // ...and rows written past it (by hand, or by a bug) are given up or cleaned, never sent raw.
  ASSERT_FALSE(cluster->psql(
      "INSERT INTO outbox (recipient, kind, subject, body) VALUES "
      "(E'alice@example.org\\r\\nRCPT TO:<victim@example.net>', 'password_reset', 'Hi', 'text'),"
      "(E'alice@example.org>\\r\\nDATA', 'password_reset', 'Hi', 'text'),"
      "('bob@example.org', 'password_reset', E'Hi\\r\\nBcc: victim@example.net\\r\\n\\r\\nInjected', "
      " E'line\\r\\n.\\r\\nMAIL FROM:<x@example.net>\\r\\nRCPT TO:<victim@example.net>\\r\\n')").err);
  RunningSender sender(pool, loop, options());
  ASSERT_TRUE(eventually([&] {
    return cluster->psql("SELECT count(*) FROM outbox WHERE sent_at IS NULL AND gave_up_at IS NULL").value == "0\n";
  }, kDelivery));
  sender.stop();
  // Rows 1 and 2 carry CR LF in the recipient and are given up with "cannot be sent" instead of
  // being cleaned.
  for (int id : {1, 2}) {
    EXPECT_EQ(column(id, "gave_up_at IS NOT NULL"), "t");
    EXPECT_NE(column(id, "last_error").find("cannot be sent"), std::string::npos);
  }
  ASSERT_EQ(smtp->count(), 1u);
  auto m = smtp->messages()[0];
  EXPECT_EQ(m.rcpt_to, std::vector<std::string>{"bob@example.org"});
  EXPECT_EQ(m.header_count("Bcc"), 0u);
  EXPECT_EQ(m.header("Subject"), "Hi  Bcc: victim@example.net    Injected");
  // The body's lone dot is stuffed on the way and arrives as text, not as the end of the mail.
  EXPECT_EQ(m.body(), "line\r\n.\r\nMAIL FROM:<x@example.net>\r\nRCPT TO:<victim@example.net>\r\n");
}

TEST_F(SenderTest, WithoutSmtpDevelopmentLogsTheMailAndProductionKeepsIt) {
  enqueue(reset_mail(1));
  mail::SenderOptions prod = options();
  // No SMTP URL and not in development: the sender does nothing, and the row keeps its body with 0
  // attempts.
  prod.smtp_url.clear();
  {
    RunningSender sender(pool, loop, prod);
    EXPECT_TRUE(sender->finished());  // nothing runs
  }
  EXPECT_EQ(column(1, "sent_at IS NULL AND body IS NOT NULL AND attempts = 0"), "t");

  mail::SenderOptions dev = prod;
  // In development without SMTP, the whole mail, token included, goes to the log. The row is then
  // marked sent with its body cleared, and nothing reaches the server.
  dev.development = true;
  std::vector<std::string> lines = testsupport::logged_by([&] {
    RunningSender sender(pool, loop, dev);
    ASSERT_TRUE(eventually([&] { return column(1, "sent_at IS NOT NULL") == "t"; }, kDelivery));
    sender.stop();
    EXPECT_EQ(sender->stats().sent, 1u);
  });
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("alice1@example.org"), std::string::npos) << all;
  EXPECT_NE(all.find("Reset your password 1"), std::string::npos) << all;
  EXPECT_NE(all.find("https://members.example/reset?token=SECRET1"), std::string::npos) << all;
  EXPECT_EQ(column(1, "body IS NULL"), "t");
  EXPECT_EQ(smtp->count(), 0u);
}

TEST_F(SenderTest, StopLetsTheMailBeingDeliveredFinish) {
  // Only the first transfer is held up for 1.5 s, so the stop arrives while mail 1 is on the wire.
  smtp->delay_next(1, 1500ms);
  enqueue(reset_mail(1));
  enqueue(reset_mail(2));
  RunningSender sender(pool, loop, options());
  // The first mail is on the wire (claimed, not yet answered) when the stop comes.
  ASSERT_TRUE(eventually([&] { return column(1, "claimed_until IS NOT NULL") == "t"; }, kDelivery));
  auto asked = std::chrono::steady_clock::now();
  sender.stop();
  // The stop returned more than 500 ms later, so it waited for the delayed reply instead of
  // cutting the transfer.
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 500ms);  // it waited for the server's answer
  EXPECT_EQ(column(1, "sent_at IS NOT NULL AND claimed_until IS NULL"), "t");
  // Mail 2 was never claimed: the stop keeps new mails from starting.
  EXPECT_EQ(column(2, "sent_at IS NULL AND claimed_until IS NULL AND attempts = 0"), "t");  // not started
  EXPECT_EQ(smtp->count(), 1u);
  EXPECT_TRUE(sender->finished());
}

TEST_F(SenderTest, StartTlsIsUsedWhenOfferedAndItsCertificateChecked) {
  testsupport::TlsCert cert = testsupport::make_tls_cert();
  ASSERT_TRUE(cert.ok()) << cert.error;
  auto [tls_smtp, err] = SmtpServer::create({.tls_cert_file = cert.cert_file, .tls_key_file = cert.key_file});
  ASSERT_FALSE(err) << err.text();
  enqueue(reset_mail(1));
  mail::SenderOptions o = options();
  o.smtp_url = tls_smtp->url();
  {
    // A certificate nobody vouches for: no delivery, and no falling back to plain text.
    RunningSender sender(pool, loop, o);
    // One failed attempt suffices here. The certificate is not trusted, and the server got
    // nothing, because there was no fallback to plain text.
    ASSERT_TRUE(eventually([&] { return attempts(1) >= 1; }, kDelivery));
    sender.stop();
    EXPECT_NE(column(1, "last_error").find("no delivery"), std::string::npos) << column(1, "last_error");
    EXPECT_EQ(tls_smtp->count(), 0u);
  }
  // Trusting the test certificate itself as the CA lets the same sender deliver over STARTTLS.
  o.ca_file = cert.cert_file;
  RunningSender sender(pool, loop, o);
  ASSERT_TRUE(tls_smtp->wait_for(1)) << tls_smtp->log();
  EXPECT_EQ(tls_smtp->messages()[0].header("Subject"), "Reset your password 1");
  sender.stop();
  testsupport::remove_tls_cert(cert);
}

TEST(SenderOptions, RetryWaitDoublesUpToTheBoundAndBadSettingsAreRefused) {
  mail::SenderOptions o;  // 5 s doubling up to 5 minutes
  std::vector<long> seconds;
  // The delay is in milliseconds and is read here in seconds. Doubling from 5 s gives 160 s at
  // attempt 6; attempt 7 would be 320 s and is capped at 300.
  for (int n = 1; n <= 9; ++n) seconds.push_back(mail::Sender::retry_delay(o, n).count() / 1000);
  EXPECT_EQ(seconds, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300, 300}));

  // Opening the pool raises no error even though nothing listens on port 1. create() then judges
  // the options alone without reaching a database.
  auto [pool, err] = db::Pool::open("postgres://postgres@127.0.0.1:1/x?sslmode=disable");
  ASSERT_FALSE(err);
  curl::Loop loop;
  struct Case {
    const char* what;
    void (*apply)(mail::SenderOptions&);
    bool ok;
  };
  const std::vector<Case> cases = {
      {"smtp", [](mail::SenderOptions& s) { s.smtp_url = "smtp://u:p@127.0.0.1:25"; }, true},
      {"smtps", [](mail::SenderOptions& s) { s.smtp_url = "smtps://127.0.0.1"; }, true},
      {"http url", [](mail::SenderOptions& s) { s.smtp_url = "http://127.0.0.1"; }, false},
      {"bad from", [](mail::SenderOptions& s) { s.mail_from = "noreply@localhost\r\nBcc: x@example.net"; }, false},
      {"no from", [](mail::SenderOptions& s) { s.mail_from.clear(); }, false},
      {"zero poll", [](mail::SenderOptions& s) { s.poll_interval = 0ms; }, false},
      {"short claim", [](mail::SenderOptions& s) { s.claim_for = s.transfer_timeout; }, false},
  };
  // Each case starts from a valid smtp URL and sender, so only the one change decides the result.
  for (const Case& c : cases) {
    mail::SenderOptions s;
    s.smtp_url = "smtp://127.0.0.1:25";
    s.mail_from = "noreply@members.example";
    c.apply(s);
    EXPECT_EQ(mail::Sender::create(pool, loop, s).err.ok(), c.ok) << c.what;
  }
}

}  // namespace
